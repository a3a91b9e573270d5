// What an outside program (a referee: heif-convert, avifdec, djxl) wrote for
// an input, kept in the build folder between runs of the test programs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing.hpp"

// The build folder, compiled into the test programs' paths object (null in
// programs without it).
extern "C" const char* ov_test_build_dir() __attribute__((weak));

namespace base::testing {

// build_dir is the build folder the test programs were built in (empty
// outside one).
inline std::filesystem::path build_dir() {
  if (ov_test_build_dir != nullptr) return ov_test_build_dir();
  return {};
}

// RefereeOutputs keeps a referee's outputs under
// BUILD/test-referee-outputs/TOOL/KEY/, one folder an input, so that the
// next run reads them instead of running the referee again. KEY is the
// SHA-256 of the recipe (the referee's version text and the options it is
// run with) and of the input's bytes, with the input's size: another file,
// another version of the program or other options write afresh. A folder
// counts only once `keep` marked it written in full (a ".done" file in it);
// one left half written by a killed run is written again. Outside a build
// folder (or with `root` empty) the outputs go to a temporary folder and
// nothing is kept.
//
//   RefereeOutputs kept("heif-convert", version + " png");
//   for (file : files) if (auto slot = kept.slot(file_bytes); !slot.kept)
//     commands.push_back("heif-convert FILE " + slot.folder / "out.png");
//   run(commands); kept.keep();
class RefereeOutputs {
 public:
  struct Slot {
    std::filesystem::path folder;  // where the outputs are, or are to be written
    bool kept = false;             // written by an earlier run
  };

  RefereeOutputs(std::string_view tool, std::string recipe, std::optional<std::filesystem::path> root = std::nullopt)
      : recipe_(std::move(recipe)) {
    const auto top = root ? *root : build_dir();
    if (!top.empty()) {
      root_ = top / "test-referee-outputs" / tool;
      std::error_code ec;
      std::filesystem::create_directories(root_, ec);
      if (ec) root_.clear();
    }
    if (root_.empty()) {
      scratch_ = std::make_unique<TempDir>("ov-referee");
      root_ = scratch_->path();
    }
  }

  // slot is the folder of one input's outputs: kept, or emptied for the
  // referee to write into now.
  Slot slot(std::string_view input) {
    const std::string key =
        sha256_hex(recipe_ + '\0' + sha256_hex(input)).substr(0, 32) + "-" + std::to_string(input.size());
    Slot s{root_ / key, false};
    std::error_code ec;
    if (!scratch_ && std::filesystem::exists(s.folder / ".done", ec)) {
      s.kept = true;
      return s;
    }
    std::filesystem::remove_all(s.folder, ec);
    std::filesystem::create_directories(s.folder, ec);
    fresh_.push_back(s.folder);
    ++written_;
    return s;
  }
  Slot slot(const std::vector<std::uint8_t>& input) {
    return slot(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  }

  // keep marks every folder handed out fresh as written in full.
  void keep() {
    if (scratch_) return;
    for (const auto& f : fresh_) write_file(f / ".done", std::string_view("written in full\n"));
    fresh_.clear();
  }

  // written is how many of the slots handed out the referee had to write.
  std::size_t written() const { return written_; }

 private:
  std::string recipe_;
  std::filesystem::path root_;
  std::unique_ptr<TempDir> scratch_;
  std::vector<std::filesystem::path> fresh_;
  std::size_t written_ = 0;
};

// RefereeRun is what one command printed on standard output, run once for
// the files it reads and kept as RefereeOutputs keeps a referee's files:
// under the command (with the referee's version text) and the paths and
// contents of `inputs`. `keep` marks it for the next run; call it once the
// test passed with it, so that a run cut short is not kept.
//
//   RefereeRun info("heif-info", version, "heif-info 'a.heic'", {"a.heic"});
//   ... info.output() ...
//   if (!HasFailure()) info.keep();
class RefereeRun {
 public:
  RefereeRun(std::string_view tool, const std::string& version, const std::string& command,
             const std::vector<std::filesystem::path>& inputs,
             std::optional<std::filesystem::path> root = std::nullopt)
      : outputs_(tool, version + '\n' + command, std::move(root)) {
    std::string manifest;
    for (const auto& f : inputs) {
      auto hash = sha256_file(f);
      manifest += f.string() + '\0' + (hash ? *hash : std::string("unreadable")) + '\0';
    }
    const auto slot = outputs_.slot(std::string_view(manifest));
    file_ = slot.folder / "stdout";
    if (slot.kept) {
      output_ = read_file(file_);
      kept_ = true;
    } else {
      output_ = run(command);
      write_file(file_, output_);
    }
  }

  const std::string& output() const { return output_; }
  bool kept() const { return kept_; }
  void keep() { outputs_.keep(); }

 private:
  RefereeOutputs outputs_;
  std::filesystem::path file_;
  std::string output_;
  bool kept_ = false;
};

}  // namespace base::testing
