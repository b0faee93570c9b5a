// The proxy parsers' fuzz targets (fuzz/socks5_server.cpp and the others
// below) are compiled into this program with TALVI_FUZZ_REPLAY, and every
// input kept for them is run through the target's own body with all its
// properties: the inputs with which the fuzzer found faults, in
// tests/fuzz/<target>/, and the seed corpus in fuzz/corpus/<target>/.
// A failed property is this test's failure, named with the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "../fuzz/support.h"

namespace talvi::fuzz {
int replay_socks5_server(const std::uint8_t* data, size_t size);
int replay_socks5_client(const std::uint8_t* data, size_t size);
int replay_connect_reader(const std::uint8_t* data, size_t size);
int replay_ss_aead(const std::uint8_t* data, size_t size);
int replay_ss_2022(const std::uint8_t* data, size_t size);
int replay_links(const std::uint8_t* data, size_t size);
}  // namespace talvi::fuzz

namespace talvi {
namespace {

namespace fs = std::filesystem;

const fs::path kTests = fs::path(TALVI_TESTS_DIR);
const fs::path kFound = kTests / "fuzz";
const fs::path kSeeds = kTests.parent_path() / "fuzz" / "corpus";

struct Target {
  std::string name;
  int (*run)(const std::uint8_t* data, size_t size);
};
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

const std::vector<Target> kTargets = {
    {"socks5_server", fuzz::replay_socks5_server}, {"socks5_client", fuzz::replay_socks5_client},
    {"connect_reader", fuzz::replay_connect_reader}, {"ss_aead", fuzz::replay_ss_aead},
    {"ss_2022", fuzz::replay_ss_2022}, {"links", fuzz::replay_links},
};

std::vector<fs::path> inputs_in(const fs::path& folder) {
  std::vector<fs::path> inputs;
  if (!fs::is_directory(folder)) return inputs;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() != ".md") inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

void replay(const Target& target, const fs::path& folder) {
  for (const fs::path& path : inputs_in(folder)) {
    SCOPED_TRACE(path.string());
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes) << bytes.error();
    try {
      target.run(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    } catch (const fuzz::PropertyFailed& failed) {
      ADD_FAILURE() << "property failed: " << failed.what();
    }
  }
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, FoundInputsKeepEveryProperty) { replay(GetParam(), kFound / GetParam().name); }

TEST_P(FuzzReplay, SeedsKeepEveryProperty) {
  ASSERT_FALSE(inputs_in(kSeeds / GetParam().name).empty());
  replay(GetParam(), kSeeds / GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Proxy, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return info.param.name; });

// Inputs kept for a target that nothing replays would be forgotten.
TEST(FuzzReplayFolders, EachIsATargetReplayedHere) {
  if (!fs::is_directory(kFound)) return;
  for (const auto& entry : fs::directory_iterator(kFound)) {
    if (!entry.is_directory()) continue;
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(std::any_of(kTargets.begin(), kTargets.end(), [&](const Target& t) { return t.name == name; }))
        << "tests/fuzz/" << name << " is not replayed by fuzz_replay_test.cpp";
  }
}

}  // namespace
}  // namespace talvi
