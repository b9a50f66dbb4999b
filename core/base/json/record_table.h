// A record's fields as one table: each field's key, the member it holds and whether it may be
// missing. Writers and readers walk the same table, so a field is listed once, its position is
// where it stands in the table, and a member pointer of the wrong record does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kovrix::core::json {

/// Whether a field may be missing when its record is read.
enum class Presence : std::uint8_t {
  Required,
  /// Keeps its default when its key is missing, or when an array form ends before it.
  Defaulted,
  /// May be missing from the object form only; the array form still needs its element.
  OptionalKey,
};

template <typename Record, typename Member>
struct Field {
  using RecordType = Record;
  using MemberType = Member;

  std::string_view name;
  Member Record::*member;
  Presence presence = Presence::Required;
  /// How a reading error names the expected type where the member's type does not tell ("u64"
  /// rather than "usize" for a count, "path string" for a path held as text); empty otherwise.
  std::string_view expected = {};
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member,
                                      Presence presence = Presence::Required,
                                      std::string_view expected = {}) {
  return {name, member, presence, expected};
}

/// The table of `Record`: specialised beside the record's writer and reader with
/// `static constexpr std::string_view name` (as reading errors name the record) and
/// `static constexpr std::tuple fields` (in field order, which is also the element order of
/// the array form).
template <typename Record>
struct RecordTable;

template <typename T>
concept TabledRecord = requires {
  RecordTable<T>::fields;
};

template <TabledRecord Record>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordTable<Record>::fields)>>;

namespace detail {

// Converts to any member type, so that `T{AnyMember{}...}` counts an aggregate's members.
struct AnyMember {
  template <typename T>
  operator T() const; // never defined: only asked about in unevaluated contexts
};

template <typename T, typename... Members>
consteval std::size_t aggregate_members() {
  if constexpr (requires { T{Members{}..., AnyMember{}}; })
    return aggregate_members<T, Members..., AnyMember>();
  else
    return sizeof...(Members);
}

} // namespace detail

/// Whether the table lists as many fields as the record has members: a member added to a record
/// but not to its table stops the build wherever the table is walked.
template <TabledRecord Record>
inline constexpr bool
    kTableCoversRecord = detail::aggregate_members<Record>() == kFieldCount<Record>;

/// The keys in field order.
template <TabledRecord Record>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
    RecordTable<Record>::fields);

/// Bit i set: field i has presence `p`.
template <TabledRecord Record>
constexpr std::uint64_t presence_bits(Presence p) {
  static_assert(kFieldCount<Record> <= 64);
  return std::apply(
      [p](const auto&... f) {
        std::uint64_t bits = 0;
        std::size_t i = 0;
        ((bits |= (f.presence == p ? std::uint64_t{1} << i : 0), ++i), ...);
        return bits;
      },
      RecordTable<Record>::fields);
}

/// Calls `visit(field)` for each field in order while it returns true; false once one failed.
template <TabledRecord Record, typename Visit>
bool for_each_field(Visit&& visit) {
  static_assert(kTableCoversRecord<Record>, "a member of the record is missing from its table");
  return std::apply([&](const auto&... f) { return (visit(f) && ...); },
                    RecordTable<Record>::fields);
}

/// Calls `visit(field)` for field `index` (below the field count) and returns what it returns;
/// every field's visit returns the same type.
template <TabledRecord Record, typename Visit>
auto visit_field(std::size_t index, Visit&& visit) {
  static_assert(kTableCoversRecord<Record>, "a member of the record is missing from its table");
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    decltype(visit(std::get<0>(RecordTable<Record>::fields))) result{};
    ((index == I ? (result = visit(std::get<I>(RecordTable<Record>::fields)), true) : false) ||
     ...);
    return result;
  }
  (std::make_index_sequence<kFieldCount<Record>>{});
}

} // namespace kovrix::core::json
