/*
 * Feeds one byte string to the ONNX probe, the graph loader, the manifest parser and the catalogue
 * parser in turn, and aborts when a result breaks a limit or rule. A refusal is a normal outcome
 * as long as it carries a message. run passes nothing from one reader to the next, so each one
 * sees the raw bytes. seeds builds two small models and two JSON texts as starting points, and
 * write_seeds_from_env hands them to the shared seed helper.
 */
#include "faces/fuzz/target.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/fuzz_seeds.hpp"
#include "faces/catalog/catalog.hpp"
#include "faces/graph/graph.hpp"
#include "faces/manifest/manifest.hpp"
#include "faces/onnx/probe.hpp"
#include "faces/testing/onnx_writer.hpp"

namespace faces::fuzz {

namespace {

// abort rather than assert, so that the checks also run in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

int run(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto info = onnx::probe_reader(bytes)) {
    check(!info->inputs.empty() && info->inputs.size() <= 64);
    check(!info->outputs.empty() && info->outputs.size() <= 64);
    for (const auto& t : info->inputs) check(t.dims.size() <= 16 && t.name.size() <= 4096);
  } else {
    check(!info.error().message.empty());
  }
  if (auto g = graph::load(bytes)) {
    check(!g->nodes.empty() && g->nodes.size() <= graph::kMaxNodes);
    check(!g->inputs.empty() && !g->outputs.empty() && g->outputs.size() <= graph::kMaxOutputs);
    // Counts values, not bytes, as the graph reader does. Tensors inside node attributes use the
    // same budget but are not in weights, so the load may have spent more than this total.
    std::uint64_t total = 0;
    for (const auto& [name, w] : g->weights) {
      check(!name.empty() && w.dims.size() <= 8);
      total += std::visit([](const auto& v) { return static_cast<std::uint64_t>(v.size()); }, w.data);
    }
    check(total <= graph::kWeightBudget);
    for (const auto& n : g->nodes) check(n.inputs.size() <= 64 && n.outputs.size() <= 64 && n.attrs.size() <= 64);
  } else {
    check(!g.error().message.empty());
  }
  // The same bytes as a face-model manifest and as a catalogue.
  if (auto m = manifest::parse(bytes)) {
    check(static_cast<bool>(manifest::validate(*m)));
    // A parsed manifest must come back unchanged after being written and read again.
    const auto back = manifest::read(manifest::to_text(*m));
    check(back && *back == *m);
  } else {
    check(!m.error().display().empty());
  }
  const auto cat = catalog::parse(bytes);
  check(cat.entries.size() <= catalog::kMaxModels && cat.errors.size() <= catalog::kMaxModels + 1);
  // The catalogue keeps good entries beside messages for bad ones, so both lists are checked.
  for (const auto& e : cat.entries) check(manifest::validate(e.manifest) && e.download() && !e.file_name.empty());
  for (const auto& e : cat.errors) check(!e.empty());
  return 0;
}

std::vector<Seed> seeds() {
  using namespace faces::testing;
  Proto conv;
  conv.msg(1, node("Conv", {"x", "w", "b"}, {"c"},
                   {attr_ints("pads", {1, 1, 1, 1}), attr_ints("strides", {1, 1}, false), attr_int("group", 1)}));
  conv.msg(1, node("Relu", {"c"}, {"y"}));
  conv.msg(1, node("Resize", {"y", "", "s"}, {"z"}, {attr_string("mode", "nearest"), attr_float("cubic_coeff_a", -0.75f)}));
  conv.msg(5, weight_f32("w", {2, 1, 3, 3}, std::vector<float>(18, 0.5f)));
  conv.msg(5, weight_f32("b", {2}, {0.25f, -1.0f}, false));
  conv.msg(5, weight_f32("s", {4}, {1, 1, 2, 2}));
  conv.msg(5, weight_i64("shape", {2}, {1, -1}, false));
  conv.msg(11, value_info("x", 1, {1, 1, "h", "w"}));
  // w is also a weight of 2 * 1 * 3 * 3 = 18 values, so load drops it from the inputs and only x
  // remains.
  conv.msg(11, value_info("w", 1, {2, 1, 3, 3}));
  conv.msg(12, value_info("z", 1, {1, 2, D{}, D{}}));
  Proto gemm;
  gemm.msg(1, node("Gemm", {"x", "b"}, {"y"}, {attr_int("transB", 1), attr_floats("f", {1, 2})}));
  gemm.msg(5, weight_f32("b", {4, 3}, std::vector<float>(12, 1.0f)));
  gemm.msg(11, value_info("x", 1, {2, 3}));
  gemm.msg(12, value_info("y", 1, {2, 4}));
  const std::string manifest_text = manifest::to_text(manifest::ModelManifest{
      "m", "M", "1", manifest::Role::embedder, {"MIT", manifest::Commercial::yes, "https://l.example/", "n\n"},
      "https://s.example/", std::string(64, 'a'), 10, "p", {}, {manifest::Embedding{512}}, {0.5f, 0.6f, 0.3f}, 2.5f});
  // Cutting the last character takes off the manifest's closing brace, so that the url joins the
  // same object. The 3 and the entry with a numeric url are refused, which leaves one entry and
  // two errors.
  const std::string catalog_text = R"({"models": [)" + manifest_text.substr(0, manifest_text.size() - 1) +
                                   R"(, "url": "https://h/x/m.onnx"}, 3, {"id": "b", "url": 1}]})";
  return {{"conv.onnx", as_bytes(model(conv, 13))},
          {"gemm.onnx", as_bytes(model(gemm, 11))},
          {"face-model.json", as_bytes(manifest_text)},
          {"catalog.json", as_bytes(catalog_text)}};
}

int write_seeds_from_env() {
  return base::fuzz::write_seeds_from_env(seeds());
}

}  // namespace faces::fuzz
