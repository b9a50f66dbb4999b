#include "tests/support/fingerprint_builder.h"

namespace kovrix::testing {

core::Fingerprint fragment(std::uint8_t hash_byte, std::uint32_t file, std::uint64_t start,
                           std::uint64_t end, std::uint64_t nodes) {
  core::Fingerprint fp;
  fp.hash[0] = hash_byte;
  fp.file_id = file;
  fp.start_byte = start;
  fp.end_byte = end;
  fp.node_count = nodes;
  return fp;
}

} // namespace kovrix::testing
