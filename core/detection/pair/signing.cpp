// Signing a run: the signature of every fragment, made one file at a time on all threads, or
// read from the signatures a file's content already carries for exactly its fragments.
#include "core/detection/pair/signing.h"

#include "core/base/parallel.h"
#include "core/detection/lsh/tree_signer.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

namespace kovrix::core::pairing {

// The runs of consecutive fragments of one file, as [begin, end) index ranges.
static std::vector<std::pair<std::size_t, std::size_t>>
file_runs(std::span<const Fingerprint> fragments) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t first = 0; first < fragments.size();) {
    std::size_t last = first + 1;
    while (last < fragments.size() && fragments[last].file_id == fragments[first].file_id)
      ++last;
    runs.emplace_back(first, last);
    first = last;
  }
  return runs;
}

// Signs every fragment, one file run per task: `sign(signer, run, out)` with one signer for the
// run's tree and language (none for a file without one, unless `language_required`), or the
// unique signature where the file has no tree or, with `language_required`, no language. Each
// signature lands at its fragment's index, whatever thread made it.
template <typename Sign>
static std::vector<MinHashSignature> sign_by_file(std::span<const Fingerprint> fragments,
                                                  const FileTable& files, bool language_required,
                                                  Sign&& sign) {
  std::vector<MinHashSignature> signatures(fragments.size());
  const auto runs = file_runs(fragments);
  parallel::for_each_index(runs.size(), [&](std::size_t r) {
    const auto [first, last] = runs[r];
    const std::uint32_t file = fragments[first].file_id;
    const auto tree = files.tree(file);
    const auto language = files.language(file);
    if (!tree || (language_required && !language)) {
      for (std::size_t i = first; i < last; ++i)
        signatures[i] = unique_signature(fragments[i]);
      return;
    }
    const std::optional<std::string_view> name =
        language ? std::optional<std::string_view>(lang::profile(*language).name) : std::nullopt;
    lsh::TreeSigner signer(*tree, name);
    sign(signer, fragments.subspan(first, last - first),
         std::span(signatures).subspan(first, last - first));
  });
  return signatures;
}

std::vector<MinHashSignature> fingerprint_signatures(std::span<const Fingerprint> fragments,
                                                     const FileTable& files) {
  // A file without a language is signed all the same, with nothing left out as imports.
  return sign_by_file(fragments, files, /*language_required=*/false,
                      [](lsh::TreeSigner& signer, std::span<const Fingerprint> run,
                         std::span<MinHashSignature> out) { signer.signatures(run, out); });
}

RunSignatures compact_fingerprint_signatures(std::span<const Fingerprint> fragments,
                                             const FileTable& files, std::size_t min_code_width) {
  RunSignatures signatures;
  signatures.fragments_ = fragments;
  signatures.chunk_of_.assign(fragments.size(), 0);
  signatures.position_.assign(fragments.size(), RunSignatures::kUnique);
  const auto runs = file_runs(fragments);
  signatures.chunks_.assign(runs.size(), nullptr);
  std::vector<std::unique_ptr<FileSignatures>> made(runs.size());
  // Stored signatures are trusted only for the very fragments they were made of: a run built
  // from other fingerprints (or a table filled without signing) is signed here, one file per
  // task, so that no more than one file's kept signatures per thread are held in full at once.
  parallel::for_each_index(runs.size(), [&](std::size_t r) {
    const auto [first, last] = runs[r];
    const std::uint32_t file = fragments[first].file_id;
    const FileContent* content = files.content(file);
    if (content == nullptr)
      return;
    const auto run = fragments.subspan(first, last - first);
    const FileSignatures* chunk = files.signatures(file);
    // A live session's run reads the files' own fingerprints in place: equal without a look.
    const bool same =
        run.data() == content->fingerprints.data() && run.size() == content->fingerprints.size();
    if (min_code_width > 1 || chunk == nullptr || chunk->fragment_count() != run.size() ||
        (!same && !std::equal(run.begin(), run.end(), content->fingerprints.begin(),
                              content->fingerprints.end()))) {
      const auto language = files.language(file);
      const std::optional<std::string_view> name =
          language ? std::optional<std::string_view>(lang::profile(*language).name) : std::nullopt;
      made[r] = std::make_unique<FileSignatures>(
          sign_file_fragments(content->root.root(), name, run, min_code_width));
      chunk = made[r].get();
    }
    signatures.chunks_[r] = chunk;
    for (std::size_t k = 0; k < run.size(); ++k) {
      signatures.chunk_of_[first + k] = static_cast<std::uint32_t>(r);
      signatures.position_[first + k] = chunk->position[k];
    }
  });
  release_signing_scratch();
  for (auto& chunk : made)
    if (chunk)
      signatures.owned_.push_back(std::move(chunk));
  return signatures;
}

std::vector<MinHashSignature> canonical_signatures(std::span<const Fingerprint> fragments,
                                                   const FileTable& files) {
  return sign_by_file(fragments, files, /*language_required=*/true,
                      [](lsh::TreeSigner& signer, std::span<const Fingerprint> run,
                         std::span<MinHashSignature> out) {
                        for (std::size_t i = 0; i < run.size(); ++i)
                          out[i] = signer.canonical(run[i]);
                      });
}

} // namespace kovrix::core::pairing
