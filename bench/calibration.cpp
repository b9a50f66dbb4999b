// The fixed unit of compile work that bench/build_cost.sh measures builds in: compiled at -O2 in
// the same run as the build, its CPU time cancels the machine's speed and load out of the figures.
// Its content must not change, or figures taken before and after the change stop comparing.
#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace calibration {

template <typename Key, typename Value>
std::vector<std::pair<Key, Value>> sorted_entries(const std::unordered_map<Key, Value>& map) {
  std::vector<std::pair<Key, Value>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end());
  return entries;
}

using Cell = std::variant<long, double, std::string>;

std::string describe(const Cell& cell) {
  return std::visit(
      [](const auto& value) {
        std::ostringstream out;
        out << value;
        return out.str();
      },
      cell);
}

std::map<std::string, std::vector<Cell>> columns(const std::vector<std::string>& lines) {
  static const std::regex field(R"(([a-z]+)=([0-9.]+|"[^"]*"))");
  std::map<std::string, std::vector<Cell>> out;
  for (const std::string& line : lines) {
    for (auto it = std::sregex_iterator(line.begin(), line.end(), field);
         it != std::sregex_iterator(); ++it) {
      const std::string value = (*it)[2];
      Cell cell;
      if (value.front() == '"')
        cell = value.substr(1, value.size() - 2);
      else if (value.find('.') != std::string::npos)
        cell = std::stod(value);
      else
        cell = std::stol(value);
      out[(*it)[1]].push_back(std::move(cell));
    }
  }
  return out;
}

std::optional<double> mean(const std::vector<Cell>& cells) {
  std::vector<double> numbers;
  for (const Cell& cell : cells) {
    if (const long* n = std::get_if<long>(&cell))
      numbers.push_back(static_cast<double>(*n));
    else if (const double* d = std::get_if<double>(&cell))
      numbers.push_back(*d);
  }
  if (numbers.empty())
    return std::nullopt;
  return std::accumulate(numbers.begin(), numbers.end(), 0.0) / static_cast<double>(numbers.size());
}

std::unique_ptr<std::unordered_map<std::string, std::size_t>> word_counts(const std::string& text) {
  auto counts = std::make_unique<std::unordered_map<std::string, std::size_t>>();
  std::istringstream in(text);
  for (std::string word; in >> word;)
    ++(*counts)[word];
  return counts;
}

std::vector<std::pair<std::string, std::size_t>> top_words(const std::string& text) {
  return sorted_entries(*word_counts(text));
}

std::vector<std::pair<int, long>> sorted_ints(const std::unordered_map<int, long>& map) {
  return sorted_entries(map);
}

} // namespace calibration
