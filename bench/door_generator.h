// Door directories for the benchmark: a configuration file and card files of varied, made-up
// cards, the same bytes for the same seed on every machine and compiler.
#pragma once

#include <cstdint>
#include <string>

namespace door::bench {

struct DoorShape {
  std::size_t categories = 1;
  std::size_t cardsPerCategory = 1000;  // active cards of each category, at most 32767
  std::size_t inactiveEvery = 10;       // one record in this many is not active; 0 for none
  std::uint64_t seed = 1;
};

// Writes QUORVEL.CFG and CAT1.DAT .. CAT<categories>.DAT into the existing directory.
// Throws std::runtime_error when a file cannot be written.
void generateDoor(const std::string& directory, const DoorShape& shape);

}  // namespace door::bench
