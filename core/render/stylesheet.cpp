/*
 * Holds the page's CSS as two constants and the escaper for text placed in HTML. The base sheet
 * defines the colour, spacing and font variables plus element defaults; the report sheet styles
 * the classes the page writes and reads those variables through var(), so it needs the base sheet
 * beside it. The rules are raw string literals, so quotes stay as typed and a sequence such as
 * "\25B8" reaches the browser as a CSS escape instead of being handled by C++. Class names here
 * must match those the rendering code writes, such as "tok-keyword" or "facet-chip"; a mismatch
 * just leaves the element unstyled.
 */
#include "core/render/stylesheet.h"

namespace kovrix::core::render {

// Dark values for both selectors: the page always sets data-theme="dark", and a reader whose
// browser drops the attribute still gets the same colours. Spacing follows a 4-pixel grid.
// color-scheme keeps the browser's own parts (scroll bars of wide snippets) dark as well.
const std::string_view kBaseStylesheet = R"css(:root,[data-theme="dark"]{
  --background:#131313;
  --on-background:#e5e2e1;
  --surface-container-lowest:#0e0e0e;
  --surface-container-low:#1c1b1b;
  --surface-container-high:#2a2a2a;
  --on-surface:#e5e2e1;
  --on-surface-variant:#c5c2c1;
  --primary:#ff5449;
  --primary-container:#b3261e;
  --on-primary-container:#ffffff;
  --secondary:#c8c6c5;
  --secondary-container:#474746;
  --on-secondary-container:#b7b5b4;
  --secondary-fixed-dim:#c8c6c5;
  --tertiary:#9bcbff;
  --tertiary-container:#00619e;
  --error:#ffb4ab;
  --space-1:0.25rem;
  --space-2:0.5rem;
  --space-3:0.75rem;
  --space-4:1rem;
  --space-6:1.5rem;
  --space-10:2.5rem;
  --space-12:3rem;
  --space-16:4rem;
  --radius-sm:0.125rem;
  --font-head:"Inter",ui-sans-serif,system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;
  --font-body:"Inter",ui-sans-serif,system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;
  --font-mono:"JetBrains Mono",ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;
}
*,*::before,*::after{box-sizing:border-box;}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%;color-scheme:dark;}
body{font-family:var(--font-body);font-size:0.9375rem;line-height:1.5;color:var(--on-background);background:var(--background);-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale;min-height:100vh;}
h1,h2,h3,h4,h5,h6{font-family:var(--font-head);color:var(--on-surface);letter-spacing:-0.02em;line-height:1.1;margin:0;}
p{margin:0 0 var(--space-4);}
code,pre{font-family:var(--font-mono);font-size:0.875em;}
pre{overflow-x:auto;background:var(--surface-container-lowest);color:var(--on-surface);padding:var(--space-4);border-radius:var(--radius-sm);line-height:1.55;margin:0 0 var(--space-6);}
:not(pre)>code{background:var(--surface-container-high);color:var(--on-surface);padding:0.15em 0.35em;border-radius:var(--radius-sm);}
::selection{background:var(--primary-container);color:var(--on-primary-container);}
)css";

// One rule per line here for reading; the literals join without any separator.
const std::string_view kReportStylesheet =
    R"css(.report-shell{max-width:80rem;margin-inline:auto;padding:var(--space-12) var(--space-6);})css"
    R"css(.report-shell h1{font-size:clamp(2rem,4vw,3rem);font-weight:800;margin-bottom:var(--space-3);letter-spacing:-0.04em;})css"
    R"css(.report-shell .lede{color:var(--on-surface-variant);max-width:48rem;margin-bottom:var(--space-4);})css"
    R"css(.metrics-banner{font-family:var(--font-mono);font-size:0.875rem;padding:var(--space-3) var(--space-4);border-radius:var(--radius-sm);margin:0 0 var(--space-10);border-left:4px solid var(--secondary-container);background:var(--surface-container-low);color:var(--on-surface);})css"
    R"css(.metrics-banner--ok{border-left-color:var(--primary-container);color:var(--primary);})css"
    R"css(.metrics-banner--breached{border-left-color:var(--error,#ff6464);color:var(--error,#ff6464);})css"
    R"css(.metrics-banner--neutral{border-left-color:var(--secondary-container);color:var(--on-surface-variant);})css"
    R"css(.report-shell h2{font-size:1.5rem;font-weight:700;margin:var(--space-12) 0 var(--space-6);letter-spacing:-0.02em;})css"
    R"css(.report-shell .empty{color:var(--on-surface-variant);font-style:italic;})css"
    R"css(.cluster-card{background:var(--surface-container-low);padding:var(--space-6);margin-bottom:var(--space-6);border-radius:var(--radius-sm);border-left:4px solid var(--primary-container);})css"
    R"css(.cluster-card.kind-identical{border-left-color:var(--primary-container);})css"
    R"css(.cluster-card.kind-nearly-identical{border-left-color:var(--tertiary-container);})css"
    R"css(.cluster-card.kind-structural-only{border-left-color:var(--on-surface-variant);})css"
    R"css(.cluster-card.kind-loosely-similar{border-left-color:var(--secondary-container);})css"
    R"css(.cluster-card.kind-same-behavior{border-left-color:var(--secondary);})css"
    R"css(.cluster-card__ai-badge{font-family:var(--font-mono);font-size:0.6875rem;font-weight:700;letter-spacing:0.08em;text-transform:uppercase;background:var(--secondary-container);color:var(--on-secondary-container);padding:0.125rem var(--space-2);border-radius:var(--radius-sm);white-space:nowrap;align-self:center;})css"
    R"css(.cluster-card__head{display:flex;justify-content:space-between;align-items:flex-start;gap:var(--space-4);margin-bottom:var(--space-3);flex-wrap:wrap;})css"
    R"css(.cluster-card__title{font-family:var(--font-head);font-size:1.125rem;font-weight:700;color:var(--on-surface);letter-spacing:-0.01em;margin:0;})css"
    R"css(.cluster-card__cost{font-family:var(--font-mono);font-size:0.75rem;color:var(--secondary-fixed-dim);text-transform:uppercase;letter-spacing:0.08em;white-space:nowrap;})css"
    R"css(.cluster-card__action{color:var(--on-surface-variant);font-size:0.9375rem;margin:0 0 var(--space-4);})css"
    R"css(.cluster-card__example{font-family:var(--font-mono);font-size:0.75rem;color:var(--secondary-fixed-dim);text-transform:uppercase;letter-spacing:0.08em;margin-bottom:var(--space-2);})css"
    R"css(.snippet{background:var(--surface-container-lowest);color:var(--on-surface);padding:var(--space-4);border-radius:var(--radius-sm);font-family:var(--font-mono);font-size:0.8125rem;line-height:1.55;overflow-x:auto;margin:0 0 var(--space-4);})css"
    R"css(.snippet .ln{display:inline-block;width:3em;color:var(--secondary-fixed-dim);user-select:none;text-align:right;padding-right:var(--space-3);})css"
    R"css(.snippet-missing{color:var(--secondary-fixed-dim);font-style:italic;margin:0 0 var(--space-4);})css"
    R"css(.tok-keyword{color:var(--primary);})css"
    R"css(.tok-type{color:var(--tertiary);})css"
    R"css(.tok-string{color:var(--on-surface-variant);})css"
    R"css(.tok-number{color:var(--tertiary);})css"
    R"css(.tok-comment{color:var(--secondary-fixed-dim);font-style:italic;})css"
    R"css(.tok-function{color:var(--primary);})css"
    R"css(.tok-operator{color:var(--on-surface);})css"
    R"css(.tok-punctuation{color:var(--secondary);})css"
    R"css(.tok-identifier{color:var(--on-surface);})css"
    R"css(.also-list{list-style:none;padding:0;margin:0;display:grid;gap:var(--space-1);})css"
    R"css(.also-list li{font-family:var(--font-mono);font-size:0.8125rem;color:var(--on-surface-variant);})css"
    R"css(.also-list li.is-hidden{color:var(--secondary-fixed-dim);})css"
    R"css(.also-list .also-loc{color:var(--secondary-fixed-dim);margin-left:var(--space-2);})css"
    R"css(.facet-input{position:absolute;width:1px;height:1px;opacity:0;})css"
    R"css(.facet-bar{display:flex;flex-wrap:wrap;align-items:center;gap:var(--space-2);margin:0 0 var(--space-6);})css"
    R"css(.facet-bar__label{font-family:var(--font-mono);font-size:0.75rem;color:var(--secondary-fixed-dim);text-transform:uppercase;letter-spacing:0.08em;})css"
    R"css(.facet-chip{cursor:pointer;font-family:var(--font-mono);font-size:0.75rem;padding:0.25rem var(--space-3);border-radius:var(--radius-sm);background:var(--surface-container-low);color:var(--secondary-fixed-dim);user-select:none;})css"
    R"css(.bucket-group{margin-bottom:var(--space-6);})css"
    R"css(.bucket-group>summary{cursor:pointer;list-style:none;display:flex;align-items:center;gap:var(--space-3);padding:var(--space-3) 0;font-family:var(--font-head);font-size:1.25rem;font-weight:700;color:var(--on-surface);})css"
    R"css(.bucket-group>summary::-webkit-details-marker{display:none;})css"
    R"css(.bucket-group>summary::after{content:"\25B8";font-size:0.875rem;color:var(--secondary-fixed-dim);})css"
    R"css(.bucket-group[open]>summary::after{content:"\25BE";})css"
    R"css(.also-toggle{margin-top:var(--space-2);})css"
    R"css(.also-toggle>summary{cursor:pointer;font-family:var(--font-mono);font-size:0.75rem;color:var(--primary);text-transform:uppercase;letter-spacing:0.08em;list-style:none;})css"
    R"css(.also-toggle>summary::-webkit-details-marker{display:none;})css"
    R"css(.run-details{margin-top:var(--space-16);background:var(--surface-container-low);padding:var(--space-4) var(--space-6);border-radius:var(--radius-sm);})css"
    R"css(.run-details>summary{cursor:pointer;font-family:var(--font-mono);font-size:0.75rem;color:var(--secondary-fixed-dim);text-transform:uppercase;letter-spacing:0.1em;list-style:none;})css"
    R"css(.run-details>summary::-webkit-details-marker{display:none;})css"
    R"css(.run-details dl{display:grid;grid-template-columns:max-content 1fr;gap:var(--space-2) var(--space-4);margin:var(--space-4) 0 0;font-family:var(--font-mono);font-size:0.8125rem;})css"
    R"css(.run-details dt{color:var(--secondary-fixed-dim);})css"
    R"css(.run-details dd{margin:0;color:var(--on-surface);})css"
    R"css(.run-details pre{margin-top:var(--space-4);})css";

// Replaces four markup characters in a single pass and copies every other byte, so "a<b&&c"
// becomes "a&lt;b&amp;&amp;c". Call it exactly once per piece of text: a second call would turn
// "&lt;" into "&amp;lt;" and the reader would see the entity itself. Single quotes are not
// replaced, so an attribute value made with it must stand in double quotes. Empty input gives an
// empty string.
std::string escape_html(std::string_view text) {
  std::string out;
  // Output is never shorter than input, so this is a lower bound. Text without special characters
  // fits without growing; otherwise the string grows as needed, up to six bytes for a double
  // quote.
  out.reserve(text.size());
  // Each byte is treated without regard to its neighbours, so escaping two halves and joining them
  // equals escaping the whole. highlight_snippet depends on this when it cuts a snippet at token
  // edges and escapes the pieces separately. Keep it that way if a rule is added: one that looks
  // at several characters at once could give different text when a token boundary falls between
  // them.
  for (const char c : text) {
    switch (c) {
    // Since the input is read once and replacements go only to the output, the ampersands they
    // contain are not seen again. Chained search-and-replace calls would have to handle this
    // character first to get the same result.
    case '&':
      // Source text that already holds an entity is shown as typed: "&nbsp;" becomes "&amp;nbsp;",
      // which the browser displays as "&nbsp;" and not as a space.
      out += "&amp;";
      break;
    // Left as it is, this character could open a tag, and code such as "vector<int>" would lose
    // its "<int>" part on the page.
    case '<':
      out += "&lt;";
      break;
    // HTML accepts a bare ">" in running text, but it is replaced too so that the output holds no
    // raw angle bracket. An arrow "->" is written as "-&gt;" and still displays, and copies, as
    // "->".
    case '>':
      out += "&gt;";
      break;
    // Matters inside attributes, where a raw double quote would end the value early; in running
    // text the entity displays the same. This is the longest replacement: a text of 5 double
    // quotes grows from 5 to 30 bytes.
    case '"':
      out += "&quot;";
      break;
    // Newlines, tabs and spaces pass through, which keeps the layout of text shown in pre elements
    // and lets callers still split the result into lines.
    default:
      // Bytes of multi-byte UTF-8 characters also arrive here, one at a time. They are all 0x80 or
      // above and so cannot equal one of the four ASCII characters, which means such characters
      // come out whole. Nothing is validated, though: ill-formed input stays ill-formed, and for
      // that reason highlight_snippet passes its text through lossy_utf8 before calling this.
      out += c;
    }
  }
  return out;
}

} // namespace kovrix::core::render
