// The expansion budget of one package and the texts that name its limits.
#include "engine/common/expansion.h"

#include "engine/common/decimal.h"
#include "engine/common/text.h"

namespace {

// Most bytes the guard lets consumed bytes make: the floor, or the ratio
// (the first byte past it exceeds).
uint64_t allowed(uint64_t consumed, uint64_t floor) {
  // For consumed 10 the ratio bound is 10 x 500 + 499 = 5499, the last count where produced / 500
  // still equals consumed; the floor wins when larger, matching expansion_exceeded, which needs
  // both bounds passed. Overflow returns UINT64_MAX, which no count passes.
  uint64_t by_ratio;
  if (__builtin_mul_overflow(consumed, kExpansionRatio, &by_ratio) ||
      __builtin_add_overflow(by_ratio, kExpansionRatio - 1, &by_ratio))
    return UINT64_MAX;
  return by_ratio > floor ? by_ratio : floor;
}

// Bytes still allowed before the guard trips; 0 once produced reaches the limit.
uint64_t room_under(uint64_t produced, uint64_t consumed, uint64_t floor) {
  const uint64_t limit = allowed(consumed, floor);
  return produced < limit ? limit - produced : 0;
}

// Counts stick at UINT64_MAX instead of wrapping, so a huge add still trips the guard.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

expansion_budget expansion_budget_make(uint64_t item_floor, uint64_t package_floor) {
  expansion_budget b{};
  b.item_floor = item_floor;
  b.package_floor = package_floor;
  return b;
}

// Resets only the per-file fields; package totals and stops carry over, so call this once per file
// before its first expansion_add.
void expansion_begin_item(expansion_budget* budget, uint64_t input) {
  if (!budget) return;
  budget->item_input = input;
  budget->item_produced = 0;
  budget->item_stopped = false;
  budget->reached = 0;
  budget->by_package = false;
}

bool expansion_add(expansion_budget* budget, uint64_t bytes) {
  if (!budget) return true;
  const uint64_t item = saturating_add(budget->item_produced, bytes);
  // A file already stopped stays refused without a second stop counted.
  if (budget->item_stopped) return false;
  // The package was spent by an earlier file: this file stops as by_package, and stops is not
  // incremented again.
  if (budget->stopped) {
    budget->item_stopped = true;
    budget->reached = item;
    budget->by_package = true;
    return false;
  }
  // Both totals include the new bytes, but they are stored only when neither guard trips.
  const uint64_t produced = saturating_add(budget->produced, bytes);
  const bool package = expansion_exceeded(produced, budget->input, budget->package_floor);
  const bool own = expansion_exceeded(item, budget->item_input, budget->item_floor);
  if (!package && !own) {
    budget->produced = produced;
    budget->item_produced = item;
    return true;
  }
  // Refused bytes are never made: they count against nothing, but the file
  // (or the package) makes nothing more.
  budget->item_stopped = true;
  budget->reached = item;
  // by_package is true only when the file's own share was still within the guard.
  budget->by_package = !own;
  if (package) budget->stopped = true;
  budget->stops++;
  return false;
}

// reached and by_package keep their last values, so expansion_stop_note reports what the last
// refusal or begin_item left there.
void expansion_stop_item(expansion_budget* budget) {
  if (!budget) return;
  budget->item_stopped = true;
  budget->stops++;
}

bool expansion_take(expansion_budget* budget, uint64_t bytes, char* message,
                    size_t message_size) {
  if (expansion_add(budget, bytes)) return true;
  expansion_stop_note(budget, message, message_size);
  return false;
}

// The smaller of the file's room and the package's room.
uint64_t expansion_room(const expansion_budget* budget) {
  if (!budget) return UINT64_MAX;
  if (budget->item_stopped) return 0;
  const uint64_t item = room_under(budget->item_produced, budget->item_input, budget->item_floor);
  const uint64_t package = expansion_package_room(budget);
  return item < package ? item : package;
}

uint64_t expansion_package_room(const expansion_budget* budget) {
  if (!budget) return UINT64_MAX;
  if (budget->stopped) return 0;
  return room_under(budget->produced, budget->input, budget->package_floor);
}

bool expansion_item_stopped(const expansion_budget* budget) {
  return budget && (budget->item_stopped || budget->stopped);
}

void expansion_stop_text(char* message, size_t message_size, uint64_t produced) {
  set_message(message, message_size,
              "解压到 %llu 字节时已超过压缩数据的 %llu 倍，疑似压缩炸弹，已停止读取",
              static_cast<unsigned long long>(produced),
              static_cast<unsigned long long>(kExpansionRatio));
}

void expansion_package_text(char* message, size_t message_size) {
  set_message(message, message_size,
              "整个压缩包解压后已超过压缩数据的 %llu 倍，疑似压缩炸弹，其余内容未读取",
              static_cast<unsigned long long>(kExpansionRatio));
}

// The package text also covers a file begun after the package stopped but not yet refused; budget
// must not be null here.
void expansion_stop_note(const expansion_budget* budget, char* message, size_t message_size) {
  if (budget->by_package || (budget->stopped && !budget->item_stopped))
    expansion_package_text(message, message_size);
  else
    expansion_stop_text(message, message_size, budget->reached);
}

// Largest decimal unit not above bytes: 577000000 gives "577.0 MB"; under 1000 falls through to
// whole bytes.
void expansion_size_text(char* out, size_t out_size, uint64_t bytes) {
  static constexpr struct {
    double scale;
    const char* unit;
  } kUnits[] = {{1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
  for (const auto& u : kUnits) {
    if (static_cast<double>(bytes) < u.scale) continue;
    char number[64];
    decimal_fixed(number, sizeof number, static_cast<double>(bytes) / u.scale, 1);
    set_message(out, out_size, "%s %s", number, u.unit);
    return;
  }
  set_message(out, out_size, "%llu 字节", static_cast<unsigned long long>(bytes));
}

// Largest binary unit that divides bytes exactly: 67108864 gives "64 MiB", 1536 gives "1536 字节"; 0
// is skipped so it prints as bytes.
void expansion_limit_text(char* out, size_t out_size, uint64_t bytes) {
  static constexpr struct {
    unsigned shift;
    const char* unit;
  } kUnits[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
  for (const auto& u : kUnits) {
    const uint64_t scale = uint64_t{1} << u.shift;
    if (bytes == 0 || bytes % scale != 0) continue;
    set_message(out, out_size, "%llu %s", static_cast<unsigned long long>(bytes / scale), u.unit);
    return;
  }
  set_message(out, out_size, "%llu 字节", static_cast<unsigned long long>(bytes));
}
