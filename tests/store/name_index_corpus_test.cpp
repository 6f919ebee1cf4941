// Replays the name-index fuzz corpus (seeds and past findings) under the test build's sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/name_index_agreement.h"

// Feeds the raw bytes of each stored input to the check that compares the index with the linear
// search, and names the file when they disagree.
TEST(NameIndexCorpus, EveryStoredInputAgreesWithTheLinearSearch) {
  std::filesystem::path dir =
      std::filesystem::path(NVRAM_SOURCE_DIR) / "fuzz/corpus/name_index_lookup";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_TRUE(IndexAgreesWithLinearSearch(bytes.data(), bytes.size())) << entry.path();
    ++replayed;
  }
  // Without this floor an empty corpus directory would pass, since the loop would check nothing.
  EXPECT_GE(replayed, 6);
}
