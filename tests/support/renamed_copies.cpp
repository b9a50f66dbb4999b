/*
 * Produces source texts in four languages that are the same routine under different identifier
 * prefixes. Each template marks the names to rename with '@', and with_prefix puts the prefix in
 * place of each mark. Two copies in one language thus differ in names alone, while their structure
 * and literals agree.
 */
#include "tests/support/renamed_copies.h"

#include "tests/support/fixture_tree.h"

namespace kovrix::testing {

// Every '@' is replaced and none can be escaped, so a template cannot use the character for
// anything else, such as a Python decorator. With "alpha_", "@total = @total - 1" becomes
// "alpha_total = alpha_total - 1".
std::string with_prefix(std::string_view text, std::string_view prefix) {
  std::string out;
  for (const char c : text) {
    if (c == '@')
      out += prefix;
    else
      out += c;
  }
  return out;
}

// The method names append and insert carry the mark here too, so the text is meant for parsing;
// run as Python, a renamed method would not be found on a list.
std::string python_copy(std::string_view prefix) {
  std::string text = R"(def @collect(@items, @limit):
    @total = 0
    @seen = []
    for @item in @items:
        if @item > @limit:
            @total = @total + @item * 2
            @seen.@append(@item)
        elif @item == @limit:
            @total = @total - 1
        else:
            @seen.@insert(0, @item)
    while @total > 100:
        @total = @total // 2
    return @total, @seen
)";
  return with_prefix(text, prefix);
}

// Library names such as push and insert stay unmarked here, so they are the same in all copies.
std::string rust_copy(std::string_view prefix) {
  std::string text = R"(fn @collect(@items: &[i64], @limit: i64) -> (i64, Vec<i64>) {
    let mut @total = 0;
    let mut @seen = Vec::new();
    for @item in @items {
        if *@item > @limit {
            @total = @total + @item * 2;
            @seen.push(*@item);
        } else if *@item == @limit {
            @total = @total - 1;
        } else {
            @seen.insert(0, *@item);
        }
    }
    while @total > 100 {
        @total = @total / 2;
    }
    (@total, @seen)
}
)";
  return with_prefix(text, prefix);
}

std::string typescript_copy(std::string_view prefix) {
  std::string text = R"(export function @collect(@items: number[], @limit: number): number {
  let @total = 0;
  const @seen: number[] = [];
  for (const @item of @items) {
    if (@item > @limit) {
      @total = @total + @item * 2;
      @seen.push(@item);
    } else if (@item === @limit) {
      @total = @total - 1;
    } else {
      @seen.unshift(@item);
    }
  }
  while (@total > 100) {
    @total = Math.floor(@total / 2);
  }
  return @total + @seen.length;
}
)";
  return with_prefix(text, prefix);
}

// The raw literal keeps the backslash and n in the WriteLine call as two characters of C# source.
// The mark inside that string is replaced as well, so its printed label changes with the prefix.
std::string csharp_copy(std::string_view prefix) {
  std::string text = R"(public class @Gatherer
{
    public (int, List<int>) @Collect(int[] @items, int @limit)
    {
        var @total = 0;
        var @seen = new List<int>();
        foreach (var @item in @items)
        {
            if (@item > @limit)
            {
                @total = @total + @item * 2;
                @seen.Add(@item);
            }
            else if (@item == @limit)
            {
                @total = @total - 1;
            }
            else
            {
                @seen.Insert(0, @item);
            }
        }
        while (@total > 100)
        {
            @total = @total / 2;
        }
        Console.WriteLine($"@total: {@total}\n");
        return (@total, @seen);
    }
}
)";
  return with_prefix(text, prefix);
}

// Undoes the renaming at the first match only: with "alpha_" and "collect", "def alpha_collect("
// becomes "def collect(" and the rest keeps its prefix. The match is plain text, so "item" would
// first hit inside "alpha_items". A copy without the name comes back unchanged.
std::string keeping_name(std::string copy, std::string_view prefix, std::string_view name) {
  const std::string renamed = std::string(prefix) + std::string(name);
  if (const auto at = copy.find(renamed); at != std::string::npos)
    copy.replace(at, renamed.size(), name);
  return copy;
}

// The two files differ only in their prefixes, so they form a pair of renamed duplicates.
void write_python_pair(const FixtureTree& tree) {
  tree.write("a.py", python_copy("alpha_"));
  tree.write("b.py", python_copy("beta_"));
}

void write_python_pair_and_unrelated(const FixtureTree& tree) {
  write_python_pair(tree);
  // A single assignment, sharing no structure with the function in the other two files beyond that
  // statement form.
  tree.write("c.py", "x = 1\n");
}

} // namespace kovrix::testing
