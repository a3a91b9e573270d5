/*
 * Finds faces in an RGB picture with a YuNet-shaped ONNX network. Creating a detector loads the
 * model and checks its input side and twelve outputs, so that a model of another form is refused
 * before a picture is searched. A search then shrinks or enlarges the picture into the top-left
 * corner of the network's square input, runs the network, turns the anchors that score high enough
 * into boxes and landmarks in fractions of the picture, sorts them by score and drops those that
 * overlap a better one. The scale chosen for the input is carried to the decoding step, which
 * divides by it to get back to the picture.
 */
#include "faces/yunet/detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "faces/net/infer.hpp"
#include "faces/pixel.hpp"
#include "faces/yunet/taps.hpp"

namespace faces::yunet {

namespace {

constexpr std::array<std::size_t, 3> kStrides{8, 16, 32};
// The position in this list is the index used everywhere else: kPerAnchor gives the values per
// anchor in the same order, and decode reads slot 0 as cls, 1 as obj, 2 as bbox and 3 as kps.
// Reordering one means changing all of them.
constexpr std::array<std::string_view, 4> kHeads{"cls", "obj", "bbox", "kps"};
constexpr std::array<std::size_t, 4> kPerAnchor{1, 1, 4, 10};
// Bounds the work of suppress, whose cost grows with the square of the candidates: 4000 of them
// make at most about 8 million pairs.
constexpr std::size_t kMaxCandidates = 4000;
constexpr std::uint64_t kMaxFaces = 10'000;

std::unexpected<DetectError> model(std::string m) {
  return std::unexpected(DetectError{DetectError::Kind::Model, std::move(m)});
}

std::string head_name(std::string_view head, std::size_t stride) {
  return std::string(head) + "_" + std::to_string(stride);
}

// Infinities and NaN give the fallback, while a finite value is pulled into 0 to 1: 1.5 becomes 1,
// but infinity becomes the fallback.
float settle(float v, float fallback) {
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

// Only model errors get the prefix; a picture error's message is already a whole sentence for the
// user.
std::string DetectError::display() const {
  return kind == Kind::Model ? "the detector model is not usable: " + message : message;
}

DetectError model_error(const net::NetError& e) {
  if (e.kind == net::NetError::Kind::Unsupported)
    return {DetectError::Kind::Model, "this model uses something the built-in runtime does not support: " + e.message};
  return {DetectError::Kind::Model, "the model does not fit together: " + e.message};
}

std::expected<Detector, DetectError> Detector::create(std::string_view bytes) {
  auto g = graph::load(bytes);
  if (!g) {
    if (g.error().kind == onnx::ProbeError::Kind::Io) return model("could not read the model: " + g.error().message);
    return model("not an ONNX model: " + g.error().message);
  }
  // Copied now because *g is moved into the network below, and the names are still needed for the
  // checks after that.
  const std::vector<std::string> names = g->outputs;
  std::size_t N = 0;
  if (!g->inputs.empty()) {
    const auto& d = g->inputs[0].dims;
    // A side that is a multiple of 32 divides evenly by all three strides: 640 gives grids of 80,
    // 40 and 20 cells a side. Any other input form leaves N at 0.
    if (d.size() == 4 && d[0] == 1 && d[1] == 3 && d[2] == d[3] && d[2] >= 64 && d[2] <= 4096 && d[2] % 32 == 0)
      N = static_cast<std::size_t>(d[2]);
  }
  if (N == 0) {
    // The network is built here only for its error: if the runtime refuses the graph itself, that
    // reason is reported rather than the input's shape.
    if (auto net = net::Net::create(std::move(*g)); !net) return std::unexpected(model_error(net.error()));
    return model("the model's input is not a fixed square image [1, 3, N, N] with N a multiple of 32");
  }
  auto net = net::Net::create(std::move(*g), {1, 3, N, N});
  if (!net) return std::unexpected(model_error(net.error()));
  auto shapes = net::shape::infer(net->graph(), {1, 3, N, N});
  if (!shapes) return std::unexpected(model_error(shapes.error()));
  for (const std::size_t s : kStrides) {
    const std::size_t G = N / s;
    for (std::size_t h = 0; h < kHeads.size(); ++h) {
      const std::string name = head_name(kHeads[h], s);
      const auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end()) return model("the model has no output `" + name + "`");
      std::size_t count = 1;
      for (const std::size_t v : (*shapes)[static_cast<std::size_t>(it - names.begin())]) count *= v;
      // Only the product of the dimensions is compared. At N = 640 and stride 8, G is 80, so cls
      // needs 6400 values and bbox 25600.
      if (count != kPerAnchor[h] * G * G) return model("the output `" + name + "` has the wrong shape");
    }
  }
  return Detector(std::move(*net), N);
}

// Needs a width and height of at least 1 and 3 · width · height bytes; detect checks both before
// calling. The picture keeps its proportions and starts at (0, 0), so going back to picture
// coordinates takes a division by scale and no offset. For example, 1280 × 720 into N = 640 gives
// scale 0.5 and 640 × 360, and rows 360 to 639 stay zero.
Letterbox letterbox(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height, std::size_t N) {
  Letterbox out;
  const float n = static_cast<float>(N);
  out.scale = std::min(n / static_cast<float>(width), n / static_cast<float>(height));
  const auto resized = [&](std::size_t len) {
    // The lower bound keeps a very thin picture from vanishing: 6400 × 1 into 640 has scale 0.1,
    // and its height would round to 0.
    return static_cast<std::size_t>(std::clamp(std::round(static_cast<float>(len) * out.scale), 1.0f, n));
  };
  out.width = resized(width);
  out.height = resized(height);
  const auto tx = taps(static_cast<float>(width) / static_cast<float>(out.width), width, 0, out.width);
  const auto ty = taps(static_cast<float>(height) / static_cast<float>(out.height), height, 0, out.height);
  // Horizontal pass: every source row at the resized width, the three
  // channels of a tap weighed at once (each lane the same sum, in the same
  // order, as a channel on its own). A pixel is read as four bytes; the
  // last row is copied with one byte more so that its last pixel can be.
  std::vector<float> rows(height * out.width * 3);
  std::vector<std::uint8_t> last(width * 3 + 1, 0);
  std::copy_n(rgb.data() + (height - 1) * width * 3, width * 3, last.data());
  for (std::size_t y = 0; y < height; ++y) {
    // For the earlier rows the extra byte read past the last pixel is the first byte of the next
    // row, still inside rgb.
    const std::uint8_t* src = y + 1 < height ? rgb.data() + y * width * 3 : last.data();
    float* dst = rows.data() + y * out.width * 3;
    for (std::size_t x = 0; x < out.width; ++x) {
      const Tap& t = tx[x];
      f4 sum = {0, 0, 0, 0};
      const std::uint8_t* p = src + t.first * 3;
      for (std::size_t k = 0; k < t.weights.size(); ++k, p += 3) sum += t.weights[k] * pixel(p);
      dst[3 * x] = sum[0];
      dst[3 * x + 1] = sum[1];
      dst[3 * x + 2] = sum[2];
    }
  }
  // Vertical pass, straight into the blue, green and red planes.
  out.values.assign(3 * N * N, 0.0f);
  float* blue = out.values.data();
  float* green = blue + N * N;
  float* red = green + N * N;
  std::vector<float> acc(out.width * 3);
  for (std::size_t y = 0; y < out.height; ++y) {
    const Tap& t = ty[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* src = rows.data() + (t.first + k) * out.width * 3;
      std::size_t i = 0;
      // Four floats at a time regardless of pixel borders, since every value of a row has the same
      // weight w; the loop after it finishes the remainder.
      for (; i + 4 <= acc.size(); i += 4) {
        f4 a, v;
        std::memcpy(&a, &acc[i], sizeof a);
        std::memcpy(&v, src + i, sizeof v);
        a += w * v;
        std::memcpy(&acc[i], &a, sizeof a);
      }
      for (; i < acc.size(); ++i) acc[i] += w * src[i];
    }
    for (std::size_t x = 0; x < out.width; ++x) {
      // Planes are N wide although only out.width columns are filled, so the step between rows is
      // N and the rest of each row stays zero.
      red[y * N + x] = acc[3 * x];
      green[y * N + x] = acc[3 * x + 1];
      blue[y * N + x] = acc[3 * x + 2];
    }
  }
  return out;
}

// Expects the values of one anchor next to each other, anchors in row order. Faces come out by
// stride, then by anchor, unsorted; boxes may reach outside 0 to 1, and suppress clips them.
std::expected<std::vector<Face>, DetectError> decode(const Heads& heads, float scale, std::size_t width,
                                                     std::size_t height, float T) {
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  // The anchors that pass the threshold first, with their scores, so that
  // the faces are made into a vector of their number at once.
  std::array<std::vector<std::uint32_t>, kStrides.size()> passing;
  std::array<std::vector<float>, kStrides.size()> scores;
  std::size_t total = 0;
  for (std::size_t si = 0; si < kStrides.size(); ++si) {
    const std::size_t s = kStrides[si], G = heads.side / s;
    const auto& v = heads.values[si];
    for (std::size_t h = 0; h < 4; ++h)
      if (v[h].size() != kPerAnchor[h] * G * G)
        return model("the outputs for stride " + std::to_string(s) + " have the wrong size");
    for (std::size_t j = 0; j < G * G; ++j) {
      // The geometric mean of the class and object scores: 0.3 and 1 give about 0.548, which a
      // threshold of 0.6 rejects.
      const float score = std::sqrt(std::clamp(v[0][j], 0.0f, 1.0f) * std::clamp(v[1][j], 0.0f, 1.0f));
      if (score < T) continue;
      passing[si].push_back(static_cast<std::uint32_t>(j));
      scores[si].push_back(score);
    }
    total += passing[si].size();
  }
  std::vector<Face> out;
  out.reserve(total);
  for (std::size_t si = 0; si < kStrides.size(); ++si) {
    const std::size_t s = kStrides[si], G = heads.side / s;
    const auto& v = heads.values[si];
    const float fs = static_cast<float>(s);
    for (std::size_t i = 0; i < passing[si].size(); ++i) {
      const std::size_t j = passing[si][i];
      const float r = static_cast<float>(j / G), c = static_cast<float>(j % G);
      const float* b = v[2].data() + 4 * j;
      const float cx = (b[0] + c) * fs, cy = (b[1] + r) * fs;
      // The size is stored as a logarithm in units of the stride. The clamp keeps exp finite, at
      // most about 22026 strides.
      const float bw = std::exp(std::clamp(b[2], -10.0f, 10.0f)) * fs;
      const float bh = std::exp(std::clamp(b[3], -10.0f, 10.0f)) * fs;
      Face f;
      f.score = scores[si][i];
      // With stride 8 and G = 8, anchor 10 is row 1, column 2. Zero offsets and sizes of log 2 put
      // the centre at (16, 8) with sides of 16, so the box is (8, 0, 24, 16); at scale 1 in a 64 ×
      // 64 picture that becomes (0.125, 0, 0.375, 0.25).
      f.rect = {cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2};
      for (std::size_t k = 0; k < 4; k += 2) {
        f.rect[k] = f.rect[k] / scale / fw;
        f.rect[k + 1] = f.rect[k + 1] / scale / fh;
      }
      const float* kp = v[3].data() + 10 * j;
      for (std::size_t k = 0; k < 5; ++k)
        f.landmarks[k] = {(kp[2 * k] + c) * fs / scale / fw, (kp[2 * k + 1] + r) * fs / scale / fh};
      out.push_back(f);
    }
  }
  return out;
}

// Greedy suppression: the input must be sorted best first, because a face is compared only with
// those already kept. A dropped face therefore never removes another. A limit of 0 returns
// nothing.
std::vector<Face> suppress(std::span<const Face> sorted, std::size_t limit, float U) {
  std::vector<Face> kept;
  const auto area = [](const std::array<float, 4>& r) { return (r[2] - r[0]) * (r[3] - r[1]); };
  // The kept boxes' sides and areas side by side, so that a candidate is
  // compared with four of them at a time (each overlap by the same
  // operations as one at a time, the minimum and maximum taken with the
  // same operands first, so the same faces are kept).
  std::vector<float> x0, y0, x1, y1, areas;
  for (const Face& cand : sorted) {
    if (kept.size() >= limit) break;
    Face f = cand;
    // Clipped before the areas are taken, so overlap counts only the part inside the picture; a
    // box lying wholly outside collapses to no width or height and is skipped next. Landmarks are
    // left unclipped.
    for (float& v : f.rect) v = std::clamp(v, 0.0f, 1.0f);
    if (f.rect[2] - f.rect[0] <= 0.0001f || f.rect[3] - f.rect[1] <= 0.0001f) continue;
    const float fx0 = f.rect[0], fy0 = f.rect[1], fx1 = f.rect[2], fy1 = f.rect[3], fa = area(f.rect);
    const std::size_t n = kept.size();
    bool drop = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    {
      const __m128 X0 = _mm_set1_ps(fx0), Y0 = _mm_set1_ps(fy0), X1 = _mm_set1_ps(fx1), Y1 = _mm_set1_ps(fy1);
      const __m128 A = _mm_set1_ps(fa), zero = _mm_setzero_ps(), limit_u = _mm_set1_ps(U);
      for (; i + 4 <= n; i += 4) {
        // std::min(p, q) is q < p ? q : p, _mm_min_ps(q, p) the same; so for the maxima.
        const __m128 iw = _mm_max_ps(
            _mm_sub_ps(_mm_min_ps(_mm_loadu_ps(&x1[i]), X1), _mm_max_ps(_mm_loadu_ps(&x0[i]), X0)), zero);
        const __m128 ih = _mm_max_ps(
            _mm_sub_ps(_mm_min_ps(_mm_loadu_ps(&y1[i]), Y1), _mm_max_ps(_mm_loadu_ps(&y0[i]), Y0)), zero);
        const __m128 inter = _mm_mul_ps(iw, ih);
        const __m128 uni = _mm_sub_ps(_mm_add_ps(A, _mm_loadu_ps(&areas[i])), inter);
        // The mask turns a lane whose union is not positive into 0, as the one-at-a-time loop
        // below does, so a 0 / 0 there cannot count.
        const __m128 overlap = _mm_and_ps(_mm_cmpgt_ps(uni, zero), _mm_div_ps(inter, uni));
        if (_mm_movemask_ps(_mm_cmpgt_ps(overlap, limit_u)) != 0) {
          drop = true;
          break;
        }
      }
    }
#endif
    // Goes on from where the groups of four stopped, for at most three boxes, or takes all of them
    // without SSE2.
    for (; i < n && !drop; ++i) {
      const float iw = std::max(0.0f, std::min(fx1, x1[i]) - std::max(fx0, x0[i]));
      const float ih = std::max(0.0f, std::min(fy1, y1[i]) - std::max(fy0, y0[i]));
      const float inter = iw * ih;
      const float uni = fa + areas[i] - inter;
      const float overlap = uni > 0.0f ? inter / uni : 0.0f;
      // Boxes 0.2 square, one shifted by 0.1 sideways, share 0.02 of a union of 0.06: an overlap
      // of 0.333, dropped at U = 0.3. Measuring in fractions of width and height does not alter
      // this ratio.
      drop = overlap > U;
    }
    if (drop) continue;
    kept.push_back(f);
    // These five grow together with kept, whose size bounds the reads above.
    x0.push_back(fx0);
    y0.push_back(fy0);
    x1.push_back(fx1);
    y1.push_back(fy1);
    areas.push_back(fa);
  }
  return kept;
}

std::expected<std::vector<Face>, DetectError> Detector::detect(std::span<const std::uint8_t> rgb, std::size_t width,
                                                               std::size_t height, const DetectOptions& o) const {
  if (width < 1 || width > 65'536 || height < 1 || height > 65'536)
    return std::unexpected(DetectError{DetectError::Kind::Picture, "a " + std::to_string(width) + " × " +
                                                                       std::to_string(height) +
                                                                       " picture cannot be searched"});
  // Checked after the sides are bounded, so the product is at most 3 · 65536², which fits in 64
  // bits.
  if (rgb.size() != 3 * width * height)
    return std::unexpected(DetectError{DetectError::Kind::Picture, "the pixel data does not match the picture's size"});
  const float T = settle(o.score, 0.6f), U = settle(o.nms_iou, 0.3f);
  const auto L = static_cast<std::size_t>(std::min(o.max_faces, kMaxFaces));
  const std::size_t N = side_;
  Letterbox box = letterbox(rgb, width, height, N);
  // Only the values are moved out; box.scale is still read by decode below.
  auto input = net::Tensor::make({1, 3, N, N}, std::move(box.values));
  if (!input) return std::unexpected(model_error(input.error()));
  auto outputs = net_.run(*input);
  if (!outputs) return std::unexpected(model_error(outputs.error()));
  const auto& names = net_.graph().outputs;
  Heads heads;
  heads.side = N;
  for (std::size_t si = 0; si < kStrides.size(); ++si)
    for (std::size_t h = 0; h < kHeads.size(); ++h) {
      const std::string name = head_name(kHeads[h], kStrides[si]);
      const auto it = std::find(names.begin(), names.end(), name);
      const auto at = static_cast<std::size_t>(it - names.begin());
      if (it == names.end() || at >= outputs->size()) return model("the model has no output `" + name + "`");
      heads.values[si][h] = (*outputs)[at].data;
    }
  auto candidates = decode(heads, box.scale, width, height, T);
  if (!candidates) return std::unexpected(candidates.error());
  // Stable, so faces with equal scores keep decode's order and the result is repeatable. It must
  // come before the cut to kMaxCandidates, which then loses only the lowest scores.
  std::stable_sort(candidates->begin(), candidates->end(), [](const Face& a, const Face& b) { return a.score > b.score; });
  if (candidates->size() > kMaxCandidates) candidates->resize(kMaxCandidates);
  return suppress(*candidates, L, U);
}

}  // namespace faces::yunet
