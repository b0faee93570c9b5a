// The update's download against curl and sha256sum.
//
// A 256 MiB archive (pseudo-random bytes, so nothing compresses on the way)
// is served by a loopback HTTPS server (the test page server with the test
// CA's leaf). Ours: download_with_digest, the function the install uses,
// which writes each block, feeds it to SHA-256 and syncs the file at the end.
// Reference: `curl -s --cacert CA -o FILE URL` followed by `sha256sum FILE`.
// One warm-up round of each, then three rounds taking turns; the medians are
// compared. Goal: within 1.5 times the reference.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/process.h"
#include "net/client.h"
#include "support/certs.h"
#include "support/page_server.h"
#include "support/temp_home.h"
#include "table_row.h"
#include "update/self_update.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kArchiveBytes = 256u << 20;
constexpr int kRounds = 3;
constexpr double kGoalRatio = 1.5;

// xorshift64*: the same bytes on every run.
std::string make_archive() {
  std::string bytes(kArchiveBytes, '\0');
  std::uint64_t state = 0x5EEDF00DULL;
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    std::uint64_t word = state * 0x2545F4914F6CDD1DULL;
    std::copy_n(reinterpret_cast<const char*>(&word), 8, bytes.data() + at);
  }
  return bytes;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), sum, &size, EVP_sha256(), nullptr);
  return talvi::hex_encode(std::string_view(reinterpret_cast<const char*>(sum), size));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Ours; the digest goes to `digest`, a failure ends the program.
double run_ours(const talvi::HttpClient& client, const std::string& url, const fs::path& file, std::string& digest) {
  std::error_code ignored;
  fs::remove(file, ignored);
  auto start = Clock::now();
  auto result = talvi::download_with_digest(client, url, file, kArchiveBytes);
  double seconds = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "download_with_digest failed: %s\n", result.error().c_str());
    std::exit(1);
  }
  digest = *result;
  return seconds;
}

// curl then sha256sum; the digest goes to `digest` and curl's share of the
// time to `download_seconds`; a failure ends the program.
double run_reference(const fs::path& ca, const std::string& url, const fs::path& file, std::string& digest,
                     double& download_seconds) {
  std::error_code ignored;
  fs::remove(file, ignored);
  auto start = Clock::now();
  auto fetched = talvi::run_capture({"curl", "-s", "--cacert", ca.string(), "-o", file.string(), url});
  if (!fetched || fetched->exit_status != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  download_seconds = seconds_since(start);
  auto summed = talvi::run_capture({"sha256sum", file.string()});
  double seconds = seconds_since(start);
  if (!summed || summed->exit_status != 0) {
    std::fprintf(stderr, "sha256sum failed\n");
    std::exit(1);
  }
  digest = summed->out.substr(0, summed->out.find(' '));
  return seconds;
}

}  // namespace

int main() {
  const fs::path base = talvi::test::make_temp_dir("talvi-bench-update");
  ::setenv("TALVI_HOME", (base / "home").c_str(), 1);
  const auto& certs = talvi::test::TestCertificates::get();
  // The client trusts the test CA only, as the update tests do.
  ::setenv("TALVI_CA_FILE", certs.ca().c_str(), 1);

  std::string archive = make_archive();
  std::string expected = sha256_hex(archive);
  talvi::test::PageServer server(certs.cert(talvi::test::TestCertificate::kCaSigned),
                                 certs.key(talvi::test::TestCertificate::kCaSigned));
  server.serve("/talvi.tar.gz", talvi::test::Page{200, {{"Content-Type", "application/gzip"}}, std::move(archive)});
  const std::string url = server.url("/talvi.tar.gz");
  talvi::HttpClient client("");

  std::vector<double> ours, reference, curl_only;
  std::string ours_digest, reference_digest;
  for (int round = 0; round <= kRounds; ++round) {  // round 0 warms up
    double mine = run_ours(client, url, base / "ours.tar.gz", ours_digest);
    double download = 0;
    double theirs = run_reference(certs.ca(), url, base / "curl.tar.gz", reference_digest, download);
    if (ours_digest != expected || reference_digest != expected) {
      std::fprintf(stderr, "digest differs: ours %s, sha256sum %s, expected %s\n", ours_digest.c_str(),
                   reference_digest.c_str(), expected.c_str());
      return 1;
    }
    if (round > 0) {
      ours.push_back(mine);
      reference.push_back(theirs);
      curl_only.push_back(download);
    }
  }

  double mine = median(ours);
  double theirs = median(reference);
  double ratio = mine / theirs;
  double mib = static_cast<double>(kArchiveBytes) / (1 << 20);
  std::printf("download_with_digest:      %.0f ms, %.0f MiB/s (median of %d)\n", mine * 1000, mib / mine, kRounds);
  std::printf("curl -o && sha256sum:      %.0f ms, %.0f MiB/s (median of %d)\n", theirs * 1000, mib / theirs, kRounds);
  std::printf("  of which curl alone:      %.0f ms, %.0f MiB/s\n", median(curl_only) * 1000, mib / median(curl_only));
  std::printf("ratio: %.2f (goal: at most %.1f) — %s\n", ratio, kGoalRatio, ratio <= kGoalRatio ? "goal met" : "GOAL MISSED");
  talvi::bench::table_row("update download 256 MiB + SHA-256 (ms)", talvi::bench::number(mine * 1000, "%.0f"),
                          talvi::bench::number(theirs * 1000, "%.0f"), talvi::bench::number(ratio),
                          "ratio at most " + talvi::bench::number(kGoalRatio, "%.1f"), ratio <= kGoalRatio);

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return ratio <= kGoalRatio ? 0 : 1;
}
