// Foreign settings against their peers, run side by side (alternating
// rounds, medians; the "ratio" counter is our time over the peer's):
// - Camera Raw sidecars: parse_xmp + to_partial_report of 1,000 sidecars
//   against one `exiftool -j -XMP-crs:all` over the same files (aim: ratio
//   at most 0.05, 20 times faster);
// - a 200 KB Lightroom template: parse_lua against lua5.4 loading the same
//   text in a loop inside one interpreter (aim: ratio at most 1.0);
// - a 50 MB preset archive: read_zip against Python's zipfile reading every
//   entry from memory (aim: ratio at most 1.0).
// A peer that is not installed skips its benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "engine/foreign/crs.hpp"
#include "engine/foreign/lua_table.hpp"
#include "engine/presets/read.hpp"
#include "meta/xmp.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each benchmark prepares the same data for our code and for an outside program, then times the
// two in turn and reports medians and their ratio as counters. The rounds run inside a single
// benchmark iteration, so a change in machine load tends to touch both sides. The external tool is
// looked up first, before any files are written to a temporary directory. An odd number of rounds
// gives median() a true middle: with 5 samples it takes index 2.
constexpr int kRounds = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes the samples by value, so sorting leaves the caller's list in round order. The list must
// not be empty; an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Keeps spaces and most special characters away from the shell. The text must not contain a single
// quote itself, as that would end the quoting.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// sidecars: the corpus's Camera Raw sidecars, or a made one without it.
std::vector<std::string> sidecars() {
  std::vector<std::string> out;
  const auto root = base::testing::corpus_dir() / "xmp";
  // A missing folder is an ordinary case and leads to the made sidecar below.
  if (fs::is_directory(root)) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().extension() != ".xmp") continue;
      std::string text = base::testing::read_file(e.path());
      // Only files that mention the Camera Raw namespace count; other XMP files would give the
      // parser and the peer little to do.
      if (text.find("camera-raw-settings") != std::string::npos) out.push_back(std::move(text));
    }
  }
  // The result is never empty, which the caller relies on when it takes an index modulo
  // texts.size().
  if (out.empty()) {
    out.push_back(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                  R"(<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/")"
                  R"( crs:Exposure2012="+0.12" crs:Contrast2012="+12" crs:WhiteBalance="Custom" crs:Temperature="5200")"
                  R"( crs:Tint="+4" crs:HasCrop="True" crs:CropLeft="0.1" crs:CropRight="0.9" crs:Vibrance="+19"/>)"
                  R"(</rdf:RDF></x:xmpmeta>)");
  }
  return out;
}

void BM_SidecarsAgainstExiftool(benchmark::State& state) {
  if (!base::testing::has_tool("exiftool")) {
    state.SkipWithError("exiftool not installed");
    return;
  }
  const auto texts = sidecars();
  base::testing::TempDir dir("ov-bench-crs");
  std::vector<std::string> copies;
  for (int i = 0; i < 1000; ++i) {
    // The texts repeat in turn: with 3 of them, file 3 gets text 0 again. The copy in memory is
    // what our side parses, while exiftool reads the equal file from disk.
    copies.push_back(texts[static_cast<std::size_t>(i) % texts.size()]);
    base::testing::write_file(dir / ("s" + std::to_string(i) + ".xmp"), copies.back());
  }
  const std::string peer = "exiftool -j -XMP-crs:all -ext xmp " + quoted(dir.path().string()) + " > /dev/null 2>&1";
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t = Clock::now();
      std::size_t entries = 0;
      for (const auto& text : copies) {
        auto x = meta::xmp::parse_xmp(text);
        // A text that doesn't parse adds no entries, but the time spent on it still counts.
        if (!x) continue;
        entries += engine::crs::to_partial_report(x->props, &x->tree, engine::crs::Target::rendered(), 1.5).second.size();
      }
      // The sum depends on every report, so the compiler can't drop the work.
      benchmark::DoNotOptimize(entries);
      ours.push_back(seconds_since(t));
      t = Clock::now();
      // The time includes starting the process and reading the files. A failure marks the
      // benchmark but doesn't leave the loop, so theirs still gets its sample.
      if (std::system(peer.c_str()) != 0) state.SkipWithError("exiftool failed");
      theirs.push_back(seconds_since(t));
    }
  }
  state.counters["ours_s"] = median(ours);
  state.counters["exiftool_s"] = median(theirs);
  // A ratio of two medians, which may come from different rounds.
  state.counters["ratio"] = median(ours) / median(theirs);
}
// One iteration holds all the rounds of both sides, so the time the library prints is their sum;
// the counters carry the comparison.
BENCHMARK(BM_SidecarsAgainstExiftool)->Iterations(1)->Unit(benchmark::kMillisecond);

// A template of about 200 KB: many develop tables with curves and masks.
std::string big_template() {
  std::string t = "s = {\n\ttitle = \"Big\",\n\tvalue = {\n\t\tsettings = {\n";
  // A fixed seed gives the same template on every run.
  std::mt19937 rng(3);
  // The size is checked before each group of four lines, so the text passes 200,000 bytes by less
  // than one group. The number i in each key keeps the keys distinct.
  for (int i = 0; t.size() < 200'000; ++i) {
    // The whole part runs from -200 to 199 and the fraction is appended as text, so the values run
    // from -200.25 to 199.25; a draw of 150 gives -50.25.
    t += "\t\t\tExposure" + std::to_string(i) + " = " + std::to_string(static_cast<int>(rng() % 400) - 200) + ".25,\n";
    t += "\t\t\tCurve" + std::to_string(i) + " = { 0, 0, 64, 60, 128, 140, 255, 255, },\n";
    // The value holds escaped quotes, so the parser has to handle escapes as well as plain
    // strings.
    t += "\t\t\tName" + std::to_string(i) + " = \"Look \\\"" + std::to_string(i) + "\\\"\",\n";
    t += "\t\t\tMask" + std::to_string(i) + " = { { What = \"Mask/Paint\", Radius = 0.1, Dabs = { \"d 0.5 0.5\" } } },\n";
  }
  // Closes settings, value and s, the three tables opened at the start.
  return t + "\t\t},\n\t},\n}\n";
}

void BM_LuaTemplateAgainstLua(benchmark::State& state) {
  if (!base::testing::has_tool("lua5.4")) {
    state.SkipWithError("lua5.4 not installed");
    return;
  }
  const std::string text = big_template();
  base::testing::TempDir dir("ov-bench-lua");
  base::testing::write_file(dir / "big.lrtemplate", text);
  // Used by our loop and written into the Lua script, so both totals cover the same number of
  // loads.
  constexpr int kLoads = 20;
  // The clock starts after the file is read, so neither that nor the interpreter's start is
  // counted. Each load also runs the chunk, with a new empty table as its environment to receive
  // s. The script prints only the seconds, as std::stod below expects.
  base::testing::write_file(dir / "load.lua",
                            "local f = assert(io.open(arg[1], 'rb')); local text = f:read('a'); f:close()\n"
                            "local t = os.clock()\n"
                            "for i = 1, " + std::to_string(kLoads) + " do assert(load(text, 'big', 't', {}))() end\n"
                            "io.write(string.format('%.9f', os.clock() - t))\n");
  const std::string peer = "lua5.4 " + quoted((dir / "load.lua").string()) + " " + quoted((dir / "big.lrtemplate").string());
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t = Clock::now();
      for (int i = 0; i < kLoads; ++i) benchmark::DoNotOptimize(engine::preset_import::parse_lua(text));
      ours.push_back(seconds_since(t));
      theirs.push_back(std::stod(base::testing::run(peer)));
    }
  }
  state.counters["ours_s"] = median(ours);
  state.counters["lua_s"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_LuaTemplateAgainstLua)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PresetArchiveAgainstZipfile(benchmark::State& state) {
  if (!base::testing::has_tool("python3")) {
    state.SkipWithError("python3 not installed");
    return;
  }
  base::testing::TempDir dir("ov-bench-zip");
  const auto archive = dir / "presets.zip";
  // 50 MB of presets: text that deflates as presets do, and a few stored
  // profiles; Python times reading every entry from memory.
  base::testing::write_file(dir / "zip.py", R"(
import io, sys, time, zipfile, random
path = sys.argv[1]
if sys.argv[2] == "make":
  rnd = random.Random(5)
  with zipfile.ZipFile(path, "w") as z:
    size = 0
    i = 0
    while size < 50_000_000:
      body = "".join('crs:Exposure%d="%+.2f" ' % (k, rnd.uniform(-2, 2)) for k in range(2000)).encode()
      z.writestr("Presets/Look %d.xmp" % i, body, compress_type=zipfile.ZIP_DEFLATED if i % 8 else zipfile.ZIP_STORED)
      size += len(body)
      i += 1
else:
  data = open(path, "rb").read()
  t = time.perf_counter()
  with zipfile.ZipFile(io.BytesIO(data)) as z:
    n = sum(len(z.read(info)) for info in z.infolist())
  sys.stdout.write("%.9f" % (time.perf_counter() - t))
)");
  const std::string script = quoted((dir / "zip.py").string()) + " " + quoted(archive.string());
  base::testing::run("python3 " + script + " make");
  // Loaded before timing, so our side works from memory just as the script does.
  const std::string bytes = base::testing::read_file(archive);
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t = Clock::now();
      auto entries = engine::preset_import::read_zip(bytes);
      benchmark::DoNotOptimize(entries);
      ours.push_back(seconds_since(t));
      // Checked after the sample is taken, and error() is read only when there is no value.
      if (!entries) state.SkipWithError(entries.error().c_str());
      // The script times itself, so Python's start and the reading of the archive file stay out of
      // the figure.
      theirs.push_back(std::stod(base::testing::run("python3 " + script + " read")));
    }
  }
  state.counters["ours_s"] = median(ours);
  state.counters["zipfile_s"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_PresetArchiveAgainstZipfile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
