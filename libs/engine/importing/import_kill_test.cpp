// Imports that copy a card's photos into the library are killed with
// SIGKILL at random moments, on the disk and on a memory file system. After
// every kill no file under a final name in the destination is cut short,
// and importing the card again makes no second copy of anything: every
// photo is in the library once, under its own name. Imports that copy raws
// as DNG and imports that move are killed the same way: after the next
// import there is exactly one DNG per raw and no raw copy, and a move is
// whole (every photo in the library, none left on the card). The number of
// rounds follows OMBREVALIS_SLOW_BUDGET.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fork_server_testing.hpp"
#include "base/testing.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"
#include "raw/raw.hpp"
#include "engine/importing/import.hpp"
#include "engine/importing/testing.hpp"
#include "engine/session/session.hpp"

namespace import_kill_test {
namespace {

namespace fs = std::filesystem;
using engine::import::ImportMode;
using engine::import::ImportOptions;
using engine::import::Organize;

constexpr std::uint64_t kTmpfsMagic = 0x01021994;

bool long_budget() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  return budget && std::string(budget) == "long";
}
// rounds: per file system; kills: at least this many in all.
int rounds() { return long_budget() ? 600 : 170; }
// kill_rounds: the most rounds a kill loop runs until its kills have landed
// (a loaded machine makes the calibrated import time a poor guess, and
// more kills fall after the end).
int kill_rounds() { return rounds() * 4; }
int kills_wanted() { return long_budget() ? 1000 : 300; }

// Card: fake photos (see engine/importing/testing.hpp) of 32 to 416 KiB,
// large enough that a kill often lands inside a copy.
using Card = std::map<std::string, std::string>;

Card make_card(const fs::path& folder, std::mt19937& rng) {
  Card card;
  fs::create_directories(folder);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "IMG_" + std::to_string(100 + i) + (i % 3 == 0 ? ".CR3" : ".JPG");
    std::string bytes = engine::testing::photo_text("2024-05-3" + std::to_string(i % 2) + "T10:00:00", name) + "\n";
    const std::size_t size = 32 * 1024 + rng() % (384 * 1024);
    while (bytes.size() < size) bytes.push_back(static_cast<char>(rng()));
    base::testing::write_file(folder / name, bytes);
    card.emplace(name, std::move(bytes));
  }
  return card;
}

// raw_card: synthetic raws (each a Bayer mosaic of its own, stored as an
// uncompressed DNG under a camera's raw name), large enough that a kill
// often lands inside a copy or a conversion.
Card make_raw_card(const fs::path& folder, std::mt19937& rng) {
  Card card;
  fs::create_directories(folder);
  for (int i = 0; i < 4; ++i) {
    raw::RawImage img = raw::testing::bayer_noise(640, 480, "RGGB", {512, 512, 512, 512}, rng);
    img.metadata.make = "Nikon";
    img.metadata.model = "Nikon Z 6";
    raw::Mat3 m{};
    for (int k = 0; k < 3; ++k) m[k][k] = 1.0;
    img.color.color_matrix1 = m;
    img.color.calibration_illuminant1 = 21;
    raw::dngwrite::DngOptions o;
    o.compression = raw::dngwrite::Compression::Uncompressed;
    auto bytes = raw::dngwrite::write_dng(img, o);
    if (!bytes) std::abort();
    const std::string name = "RAW_" + std::to_string(200 + i) + ".NEF";
    std::string text(bytes->begin(), bytes->end());
    base::testing::write_file(folder / name, text);
    card.emplace(name, std::move(text));
  }
  return card;
}

enum class Kind { copy, dng, move };

ImportOptions options_for(Kind kind, const fs::path& dest) {
  ImportOptions o;
  o.mode = kind == Kind::move ? ImportMode::Move : ImportMode::Copy;
  o.dng = kind == Kind::dng;
  o.destination = dest.string();
  o.organize = *Organize::parse("flat");
  return o;
}

// importer: opens the library, says so on `fd`, imports the card (copies,
// DNG copies or moves) and lists the library's photo files on `fd`, one a
// line.
[[noreturn]] void importer(const fs::path& library, const fs::path& card, const fs::path& dest, int fd, Kind kind) {
  engine::Session s;
  s.prober = engine::testing::FakeProber{}.hook();
  if (!s.open_library(library, false)) ::_exit(2);
  if (::write(fd, "o\n", 2) != 2) ::_exit(3);
  if (!engine::import::import_with(s, {card.string()}, options_for(kind, dest))) ::_exit(4);
  std::string list;
  for (const auto& [id, p] : s.catalog.photos()) {
    if (const std::string* path = catalog::model::file_path(p->source)) list += *path + "\n";
  }
  if (::write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) ::_exit(3);
  ::_exit(0);
}

// importers: the server the importers are forked from (see
// ForkServer), made by each test before it starts any thread. A request
// names the library, the card, the destination and the kind, a line each.
base::testing::ForkServer& importers() {
  static base::testing::ForkServer server([](const std::string& request, int fd) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= request.size();) {
      const std::size_t nl = std::min(request.find('\n', at), request.size());
      lines.push_back(request.substr(at, nl - at));
      at = nl + 1;
    }
    if (lines.size() != 4) ::_exit(7);
    importer(lines[0], lines[1], lines[2], fd, static_cast<Kind>(std::stoi(lines[3])));
  });
  return server;
}

struct Run {
  bool killed = false;
  std::vector<std::string> photos;  // the library's photo files, when it ran to its end
  double ms = 0;                    // from the library's opening to the end
};

// run: one importer, killed `kill_after` after it opened the library (or
// left to finish).
Run run(const fs::path& library, const fs::path& card, const fs::path& dest,
        std::optional<std::chrono::microseconds> kill_after, Kind kind = Kind::copy) {
  const auto started = importers().start(library.string() + "\n" + card.string() + "\n" + dest.string() + "\n" +
                                         std::to_string(static_cast<int>(kind)));
  const pid_t child = started.pid;
  const int from_child = started.fd;
  // The library is open once the first line came.
  char c = 0;
  while (::read(from_child, &c, 1) == 1 && c != '\n') {
  }
  std::string out;
  const auto opened = std::chrono::steady_clock::now();
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(child, SIGKILL);
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(from_child, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(from_child);
  const int status = importers().wait(child);
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();
  r.killed = WIFSIGNALED(status);
  if (!r.killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "importer ended with " << WEXITSTATUS(status);
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t nl = out.find('\n', at);
      r.photos.push_back(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
  }
  return r;
}

struct Found {
  int cut = 0;         // files under a final name that are not a whole photo of the card
  int extra = 0;       // copies beside a photo's own name (IMG_100-1.JPG …)
  int temporary = 0;   // hidden files
  std::set<std::string> names;
};

Found look(const fs::path& dest, const Card& card) {
  Found f;
  std::error_code ec;
  for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      ++f.temporary;
      continue;
    }
    auto want = card.find(name);
    if (want == card.end()) {
      ++f.extra;
      continue;
    }
    if (base::testing::read_file(it->path()) != want->second) ++f.cut;
    f.names.insert(name);
  }
  return f;
}

// kill_imports: rounds of a fresh library and destination on `root`, an
// import killed at a random moment of its copying, then the same import
// again to its end; until `wanted` kills have landed inside an import (a
// kill after its end counts for nothing), or four times the usual rounds.
int kill_imports(const fs::path& root, unsigned seed, int wanted) {
  std::mt19937 rng(seed);
  const fs::path card_folder = root / "card";
  const Card card = make_card(card_folder, rng);
  // How long a whole import takes here: the kills fall inside it.
  double whole_ms = 0;
  for (int i = 0; i < 2; ++i) {
    const Run full = run(root / "calibrate-lib", card_folder, root / "calibrate", std::nullopt);
    whole_ms = std::max(whole_ms, full.ms);
    fs::remove_all(root / "calibrate-lib");
    fs::remove_all(root / "calibrate");
  }
  int kills = 0;
  const int n = kill_rounds();
  for (int round = 0; round < n && kills < wanted; ++round) {
    SCOPED_TRACE(round);
    const fs::path library = root / "lib";
    const fs::path dest = root / "dest";
    // Mostly while it copies, now and then later.
    const auto after =
        std::chrono::microseconds(rng() % std::max<std::uint64_t>(1, static_cast<std::uint64_t>(whole_ms * 700)));
    const Run killed = run(library, card_folder, dest, after);
    if (killed.killed) ++kills;
    const Found left = look(dest, card);
    EXPECT_EQ(left.cut, 0) << "a photo cut short under its name";
    EXPECT_EQ(left.extra, 0);

    const Run again = run(library, card_folder, dest, std::nullopt);
    if (again.killed) {
      ADD_FAILURE() << "the second import did not end";
      break;
    }
    const Found after_again = look(dest, card);
    EXPECT_EQ(after_again.cut, 0);
    EXPECT_EQ(after_again.extra, 0) << "a second copy beside a photo";
    EXPECT_EQ(after_again.temporary, 0) << "a killed copy's temporary file stayed";
    EXPECT_EQ(after_again.names.size(), card.size());
    std::multiset<std::string> photos(again.photos.begin(), again.photos.end());
    EXPECT_EQ(photos.size(), card.size());
    for (const auto& [name, bytes] : card) {
      EXPECT_EQ(photos.count((dest / name).string()), 1u) << name << " in " << ::testing::PrintToString(again.photos);
    }
    fs::remove_all(library);
    fs::remove_all(dest);
    if (::testing::Test::HasFailure()) break;
  }
  return kills;
}

// dng_name: the DNG a raw of the card becomes (RAW_200.NEF → RAW_200.dng).
std::string dng_name(const std::string& raw) { return raw.substr(0, raw.rfind('.')) + ".dng"; }

// kill_dng_and_moves: rounds as kill_imports (as many at most), of imports
// that copy the raws as DNG or move them: after the import that follows a
// kill the destination holds one DNG per raw (or one copy per moved photo)
// under its own name and nothing else, the library has each once, and a
// move left nothing of the card behind.
int kill_dng_and_moves(const fs::path& root, unsigned seed, int wanted, Kind kind) {
  std::mt19937 rng(seed);
  const fs::path card_folder = root / "card";
  const Card card = make_raw_card(card_folder, rng);
  auto fresh_card = [&] {
    fs::remove_all(card_folder);
    fs::create_directories(card_folder);
    for (const auto& [name, bytes] : card) base::testing::write_file(card_folder / name, bytes);
  };
  double whole_ms = 0;
  for (int i = 0; i < 2; ++i) {
    fresh_card();
    const Run full = run(root / "calibrate-lib", card_folder, root / "calibrate", std::nullopt, kind);
    whole_ms = std::max(whole_ms, full.ms);
    fs::remove_all(root / "calibrate-lib");
    fs::remove_all(root / "calibrate");
  }
  int kills = 0;
  const int n = kill_rounds();
  for (int round = 0; round < n && kills < wanted; ++round) {
    SCOPED_TRACE(round);
    fresh_card();
    const fs::path library = root / "lib";
    const fs::path dest = root / "dest";
    const auto after =
        std::chrono::microseconds(rng() % std::max<std::uint64_t>(1, static_cast<std::uint64_t>(whole_ms * 1100)));
    if (run(library, card_folder, dest, after, kind).killed) ++kills;
    const Run again = run(library, card_folder, dest, std::nullopt, kind);
    if (again.killed) {
      ADD_FAILURE() << "the second import did not end";
      break;
    }
    std::set<std::string> want;
    for (const auto& [name, bytes] : card) want.insert(kind == Kind::dng ? dng_name(name) : name);
    std::set<std::string> found;
    std::vector<std::string> other;
    std::error_code ec;
    for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (want.contains(name)) {
        found.insert(name);
        if (kind == Kind::move) {
          EXPECT_EQ(base::testing::read_file(it->path()), card.at(name)) << name << " cut";
        }
      } else {
        other.push_back(name);
      }
    }
    EXPECT_EQ(found, want);
    EXPECT_TRUE(other.empty()) << "left in the destination: " << ::testing::PrintToString(other);
    std::multiset<std::string> photos(again.photos.begin(), again.photos.end());
    EXPECT_EQ(photos.size(), card.size()) << ::testing::PrintToString(again.photos);
    for (const auto& name : want) EXPECT_EQ(photos.count((dest / name).string()), 1u) << name;
    if (kind == Kind::move) {
      std::vector<std::string> on_card;
      for (fs::directory_iterator it(card_folder, ec), end; !ec && it != end; it.increment(ec)) {
        on_card.push_back(it->path().filename().string());
      }
      EXPECT_TRUE(on_card.empty()) << "the move left on the card: " << ::testing::PrintToString(on_card);
    }
    fs::remove_all(library);
    fs::remove_all(dest);
    if (::testing::Test::HasFailure()) break;
  }
  return kills;
}

int dng_kills_wanted() { return long_budget() ? 250 : 40; }

TEST(ImportKill, KilledDngImportsLeaveOneDngPerRawAndNoRawCopy) {
  importers();
  base::testing::TempDir disk("ov-import-kill-dng");
  const int kills = kill_dng_and_moves(disk.path(), 20261003, dng_kills_wanted(), Kind::dng);
  RecordProperty("kills", kills);
  EXPECT_GE(kills, dng_kills_wanted());
}

TEST(ImportKill, KilledMovesAreFinishedByTheNextImport) {
  importers();
  base::testing::TempDir disk("ov-import-kill-move");
  const int kills = kill_dng_and_moves(disk.path(), 20261004, dng_kills_wanted(), Kind::move);
  RecordProperty("kills", kills);
  EXPECT_GE(kills, dng_kills_wanted());
}

TEST(ImportKill, KilledCopiesLeaveNoCutPhotoAndNoSecondCopy) {
  importers();
  int kills = 0;
  {
    base::testing::TempDir disk("ov-import-kill");
    kills += kill_imports(disk.path(), 20261001, kills_wanted() / 2);
  }
  struct statfs st{};
  if (::statfs("/dev/shm", &st) == 0 && static_cast<std::uint64_t>(st.f_type) == kTmpfsMagic) {
    std::string pattern = "/dev/shm/ov-import-kill-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    kills += kill_imports(pattern, 20261002, kills_wanted() - kills);
    fs::remove_all(pattern);
  } else {
    ADD_FAILURE() << "no memory file system at /dev/shm";
  }
  RecordProperty("kills", kills);
  EXPECT_GE(kills, kills_wanted());
}

}  // namespace
}  // namespace import_kill_test
