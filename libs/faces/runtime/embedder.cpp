/*
 * Turns a recognition model and its manifest into a network that maps a face picture to a vector
 * of length 1. Embedder::load checks the manifest, the file, the graph's input and its output in
 * that order, so embed can rely on the sizes it stored. embed normalises the pixels, runs the
 * network and refuses results that cannot be scaled. self_test runs embed on generated pictures
 * and reports the outcome as a list of named checks.
 */
#include "faces/runtime/embedder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cmath>
#include <fstream>
#include <new>
#include <system_error>

#include "base/sha256.hpp"
#include "faces/graph/graph.hpp"
#include "faces/net/infer.hpp"
#include "faces/runtime/gradient.hpp"

namespace faces::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Counted in nanoseconds and divided afterwards, so fractions of a millisecond are kept.
double ms_since(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return static_cast<double>(ns) / 1e6;
}

std::unexpected<RuntimeError> fail(RuntimeError::Kind k, std::string m) {
  return std::unexpected(RuntimeError{k, std::move(m)});
}
std::unexpected<RuntimeError> load_error(std::string m) { return fail(RuntimeError::Kind::Load, std::move(m)); }

// For two vectors from embed this is the cosine of their angle, since both have length 1. The sum
// starts at -0.0 because adding it changes no value, not even a negative zero. Only the shared
// length is summed when the sizes differ.
float dot32(const std::vector<float>& a, const std::vector<float>& b) {
  float s = -0.0f;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

}  // namespace

std::string RuntimeError::display() const {
  switch (kind) {
    case Kind::Load: return "the model could not be loaded: " + message;
    case Kind::Run: return "the model failed while running: " + message;
    // An Input message is already a full sentence, so it goes out without a prefix.
    case Kind::Input: break;
  }
  return message;
}

std::string net_message(const net::NetError& e) {
  if (e.kind == net::NetError::Kind::Shape) return "the model does not fit together: " + e.message;
  return "this model uses something the built-in runtime does not support: " + e.message;
}

// Each check becomes a two-element array of text and result, which keeps the checks in their
// order.
json::Value SelfTest::to_json() const {
  json::Value v = json::Value::object();
  v["ok"] = ok;
  v["loadMs"] = load_ms;
  v["embedMs"] = embed_ms;
  v["dimension"] = dimension;
  json::Value list = json::Value::array();
  for (const auto& [text, passed] : checks) {
    json::Value pair = json::Value::array();
    pair.push_back(text);
    pair.push_back(passed);
    list.push_back(std::move(pair));
  }
  v["checks"] = std::move(list);
  return v;
}

// A xorshift generator with a fixed start, so every run sees the same picture. The start must not
// be zero, because shifts and xors would then give zero for ever. Each byte is taken from bits 8
// to 15 of the state.
std::vector<std::uint8_t> noise_picture(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t state = 625'341'585u;
  for (auto& b : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::uint8_t>((state >> 8) & 255u);
  }
  return out;
}

std::expected<Embedder, RuntimeError> Embedder::load(const std::filesystem::path& path,
                                                     const manifest::ModelManifest& m) {
  // Other kinds of model are turned away before the file is touched; the pointer is used again at
  // the end for the expected dimension.
  const auto* embedding = std::get_if<manifest::Embedding>(&m.output.v);
  if (!embedding) return load_error("this is not a recognition model");
  const auto start = Clock::now();
  if (auto ok = manifest::validate(m); !ok)
    return load_error(manifest::ManifestError{manifest::ManifestError::Kind::Invalid, ok.error().field,
                                              ok.error().message}
                          .display());
  std::ifstream file(path, std::ios::binary);
  if (!file) return load_error(std::error_code(errno, std::generic_category()).message());
  std::error_code ec;
  const auto length = std::filesystem::file_size(path, ec);
  if (ec) return load_error(ec.message());
  // Tested before the allocation, so an oversized file never reserves its memory.
  if (length < 1 || length > onnx::kMaxModelBytes) return load_error("the model file is empty or exceeds 512 MiB");
  std::string bytes;
  try {
    bytes.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return load_error("not enough memory for the model");
  }
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // If the file shrank after its size was taken, the string is cut to what was really read.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  // A short read sets the stream's end and fail flags but not bad, so only a true read error stops
  // here.
  if (file.bad()) return load_error("the model file could not be read");
  // A file that grew since its size was taken: one more byte reaches the
  // graph loader's own limit.
  if (bytes.size() == length && file.peek() != std::ifstream::traits_type::eof()) bytes.push_back('\0');
  // A pinned model is the file its manifest names, not another network
  // put in its place.
  if (m.sha256 && base::sha256_hex(bytes) != *m.sha256) return fail(RuntimeError::Kind::Input, manifest::changed_text(m));
  auto g = graph::load(bytes);
  if (!g) return load_error(g.error().display());
  if (g->inputs.empty()) return load_error("no input");
  const auto& dims = g->inputs[0].dims;
  const std::uint64_t want[4] = {1, 3, m.input.height, m.input.width};
  bool fits = dims.size() == 4;
  // A 0 in the graph's dimension matches any size; other values must equal the manifest's. A graph
  // input of [0,3,112,112] fits a manifest of 112 by 112. The size test comes first and keeps the
  // index within dims.
  for (std::size_t i = 0; fits && i < 4; ++i) fits = dims[i] == 0 || dims[i] == want[i];
  if (!fits) return load_error("the graph input differs from the manifest's [1,3,H,W]");
  auto net = net::Net::create(std::move(*g), {1, 3, m.input.height, m.input.width});
  if (!net) return load_error(net_message(net.error()));
  // The shapes are inferred from the graph inside the network, because g was moved into it above.
  auto shapes = net::shape::infer(net->graph(), {1, 3, m.input.height, m.input.width});
  if (!shapes) return load_error(net_message(shapes.error()));
  std::uint64_t product = 1;
  // Exactly one output is allowed, and its first dimension must be 1, for one face per run.
  bool output_fits = shapes->size() == 1 && !(*shapes)[0].empty() && (*shapes)[0][0] == 1;
  // The product lets trailing dimensions of 1 through: [1,512] and [1,512,1,1] both count as 512
  // numbers.
  if (output_fits)
    for (const std::size_t d : (*shapes)[0]) product *= d;
  if (!output_fits || product != embedding->dim)
    return load_error("the graph output differs from the manifest's embedding dimension");
  Embedder e;
  e.net_ = std::make_shared<const net::Net>(std::move(*net));
  e.manifest_ = m;
  e.width_ = m.input.width;
  e.height_ = m.input.height;
  e.dim_ = static_cast<std::uint32_t>(product);
  // Timed from before the manifest check, so it covers reading, hashing and building the network.
  e.load_ms_ = ms_since(start);
  return e;
}

std::expected<std::vector<float>, RuntimeError> Embedder::embed(std::span<const std::uint8_t> rgb) const {
  const std::size_t plane = static_cast<std::size_t>(width_) * height_;
  if (rgb.size() != 3 * plane) return fail(RuntimeError::Kind::Input, "the face picture is not the size the model wants");
  const auto& in = manifest_.input;
  std::vector<float> values(3 * plane, 0.0f);
  const bool bgr = in.colour == manifest::Colour::bgr;
  // Goes from interleaved pixels to one plane per channel. With a plane of 4 pixels, k = 1 reads
  // bytes 3, 4 and 5 and writes values 1, 5 and 9.
  for (std::size_t k = 0; k < plane; ++k) {
    const float r = rgb[3 * k], g = rgb[3 * k + 1], b = rgb[3 * k + 2];
    // Mean and deviation follow the network's channel order, not the picture's: for a bgr model
    // mean[0] is applied to blue.
    const float first = bgr ? b : r, last = bgr ? r : b;
    values[k] = (first - in.mean[0]) / in.std[0];
    values[plane + k] = (g - in.mean[1]) / in.std[1];
    values[2 * plane + k] = (last - in.mean[2]) / in.std[2];
  }
  auto tensor = net::Tensor::make({1, 3, height_, width_}, std::move(values));
  if (!tensor) return fail(RuntimeError::Kind::Input, net_message(tensor.error()));
  auto out = net_->run(*tensor);
  if (!out) return fail(RuntimeError::Kind::Run, net_message(out.error()));
  if (out->size() != 1) return fail(RuntimeError::Kind::Run, "the model must give one embedding");
  std::vector<float> v = std::move((*out)[0].data);
  // load checked the inferred size; this checks what the run really produced.
  if (v.size() != dim_)
    return fail(RuntimeError::Kind::Run, "the model gave " + std::to_string(v.size()) +
                                             " numbers per face, not the " + std::to_string(dim_) +
                                             " its description says");
  for (const float x : v)
    if (!std::isfinite(x)) return fail(RuntimeError::Kind::Run, "the model gave numbers that are not finite");
  // Summed in double: the square of the largest float is about 1e77, which a float cannot hold and
  // a double can.
  double sum = 0;
  for (const float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  const double length = std::sqrt(sum);
  // Written as a negation so that a NaN would be refused as well. The floor also catches vectors
  // too short to give a meaningful direction, not just exact zeros.
  if (!(length >= 1e-9) || !std::isfinite(length)) return fail(RuntimeError::Kind::Run, "the model gave an all-zero face");
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) / length);
  return v;
}

// Needs a loaded Embedder. A failing model does not make this call fail; it shows up as a check
// that did not pass.
SelfTest Embedder::self_test() const {
  const std::size_t n = 3 * static_cast<std::size_t>(width_) * height_;
  const auto a = noise_picture(n);
  const auto b = gradient_picture(width_, height_, n);
  std::vector<double> times;
  std::vector<std::expected<std::vector<float>, RuntimeError>> results;
  // The order matters: results 0 and 1 are the same noise picture and result 2 is the gradient,
  // and the checks below pick them by index.
  for (const auto* picture : {&a, &a, &b}) {
    const auto start = Clock::now();
    results.push_back(embed(*picture));
    times.push_back(ms_since(start));
  }
  SelfTest t;
  t.load_ms = load_ms_;
  t.dimension = dim_;
  const auto failed = std::find_if(results.begin(), results.end(), [](const auto& r) { return !r; });
  // One failed run replaces the other checks, since there is nothing complete to compare; only the
  // first failure is reported.
  if (failed != results.end()) {
    t.checks.emplace_back("runs: " + failed->error().display(), false);
  } else {
    const auto &a1 = *results[0], &a2 = *results[1], &vb = *results[2];
    t.checks.emplace_back("gives " + std::to_string(a1.size()) + " finite numbers per face", true);
    const bool empty = a1.empty() || a2.empty() || vb.empty();
    // Vectors of length 1 that point the same way give a product of 1, and the margin below it
    // allows for rounding.
    t.checks.emplace_back("gives the same face for the same picture", !empty && dot32(a1, a2) > 0.9999f);
    t.checks.emplace_back("gives different faces for different pictures", (a1.empty() || vb.empty()) || dot32(a1, vb) < 0.9995f);
  }
  // strong_order ranks every double, so the sort has a valid order whatever the values.
  std::sort(times.begin(), times.end(), [](double x, double y) {
    return std::strong_order(x, y) < 0;
  });
  // The middle of three times, so one slow run does not count: 40, 12 and 13 ms give 13.
  t.embed_ms = times[times.size() / 2];
  // Both branches above add at least one check, so this is never true merely because the list is
  // empty.
  t.ok = std::all_of(t.checks.begin(), t.checks.end(), [](const auto& c) { return c.second; });
  return t;
}

}  // namespace faces::runtime
