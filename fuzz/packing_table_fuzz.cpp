// The packing-table stream: the first four bytes are max_symbol, the rest is
// the stream. Whatever it accepts must be a table the header could describe.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quven/codec/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 4) return 0;
  const uint32_t max_symbol = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  const auto table = quven::read_packing_table(std::span<const uint8_t>(bytes + 4, size - 4), max_symbol);
  if (!table) return 0;
  if (table->size() != uint64_t{max_symbol} + 1 || table->front() != 0) __builtin_trap();
  for (size_t i = 1; i < table->size(); ++i)
    if ((*table)[i] <= (*table)[i - 1]) __builtin_trap();
  // The table must survive the writer and the reader.
  if (quven::read_packing_table(quven::write_packing_table(*table), max_symbol) != table) __builtin_trap();
  return 0;
}
