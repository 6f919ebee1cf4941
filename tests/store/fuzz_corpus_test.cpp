// Replays the fuzz corpora of the name index, the copy engine and the request sequences through
// the communication buffer (seeds and past findings) under the test build's sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/answered_writes_check.h"
#include "fuzz/comm_sequence_session.h"
#include "fuzz/compact_copy_check.h"
#include "fuzz/name_index_agreement.h"

namespace {

template <typename Check>
int Replay(const char* corpus, Check check) {
  std::filesystem::path dir = std::filesystem::path(NVRAM_SOURCE_DIR) / "fuzz/corpus" / corpus;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_TRUE(check(bytes.data(), bytes.size())) << entry.path();
    ++replayed;
  }
  return replayed;
}

TEST(FuzzCorpus, NameIndexAgreesWithTheLinearSearchOnEveryStoredInput) {
  EXPECT_GE(Replay("name_index_lookup", IndexAgreesWithLinearSearch), 6);
}

TEST(FuzzCorpus, CompactedCopiesKeepEveryVariableOfEveryStoredInput) {
  EXPECT_GE(Replay("compact_copy", CompactCopyKeepsEveryVariable), 3);
}

TEST(FuzzCorpus, RequestSequencesReadBackWhatTheyWroteOnEveryStoredInput) {
  EXPECT_GE(Replay("comm_sequence", comm_sequence::SequenceHolds), 4);
}

TEST(FuzzCorpus, AnsweredWritesOnArbitraryImagesReadBackOnEveryStoredInput) {
  EXPECT_GE(Replay("boot_on_image", answered_writes::BootOnImageHolds), 5);
}

}  // namespace
