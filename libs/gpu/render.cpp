#include "gpu/render.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <span>
#include <unordered_set>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "gpu/kernels.hpp"
#include "gpu/finish_kernel.hpp"
#include "gpu/params.hpp"
#include "gpu/vulkan.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/masks.hpp"
#include "pipeline/render.hpp"
#include "pipeline/timing.hpp"
#include "pipeline/wb.hpp"
#include "raster/blur.hpp"

namespace gpu::render {
namespace {

using raster::Image;
using raster::Rgb;
using raster::Rgba8;
namespace local = pipeline::local;

constexpr std::string_view kTarget = "gpu";
constexpr std::uint64_t kMiB = 1ull << 20;

thread_local testing::Fault t_fault = testing::Fault::None;

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

class VkAllocator final : public ctx::Allocator {
 public:
  explicit VkAllocator(std::shared_ptr<vk::Device> dev) : dev_(std::move(dev)) {}
  std::shared_ptr<void> create(std::uint64_t bytes, bool) override {
    auto made = dev_->make_buffer(bytes);
    if (!made) {
      ctx::fail(made.error().starts_with("out of device memory") ? 1 : 3, made.error());
      return nullptr;
    }
    return *made;
  }

 private:
  std::shared_ptr<vk::Device> dev_;
};

struct Compiled {
  std::shared_ptr<vk::Device::Pipeline> pipeline;
  std::size_t bindings = 0;
};

class VkContext;

// Cx: the kernels and buffers of one render.
struct Cx {
  VkContext& g;
  SharedBuf buffer(std::uint64_t n);
  SharedBuf upload(std::span<const float> values);
  // run dispatches a kernel over n elements (nothing once a failure is
  // recorded on this thread); an absent buffer binds the placeholder.
  void run(std::string_view name, const std::vector<std::uint32_t>& words, const std::vector<const ctx::Buf*>& bufs,
           std::uint64_t n);
  // read: the first n values of a buffer (zeros after a failure).
  std::vector<float> read(const ctx::Buf& b, std::uint64_t n);
  static vk::Device::Buffer* raw(const ctx::Buf& b) {
    return static_cast<vk::Device::Buffer*>(const_cast<void*>(b.handle()));
  }
};

class VkContext final : public Context {
 public:
  std::shared_ptr<vk::Device> dev;
  std::unique_ptr<ctx::Pool> pool;
  std::map<std::string, Compiled, std::less<>> kernels;
  std::shared_ptr<vk::Device::Buffer> dummy;

  ~VkContext() override {
    pool.reset();
    kernels.clear();
  }
  std::string adapter_name() const override { return dev->info().name; }
  std::string backend() const override { return "Vulkan"; }
  PassResult render(const std::shared_ptr<const Image<Rgb>>& source, const pipeline::SourceInfo& info,
                    const develop::settings::DevelopSettings& settings, const pipeline::RenderRequest& request,
                    pipeline::StageCache* cache) override;
  void clear_stages(pipeline::StageCache& cache) override {
    if (auto st = cache.peek_extension<GpuStages>()) st->clear();
  }
  std::uint64_t stage_bytes(pipeline::StageCache& cache) override {
    auto st = cache.peek_extension<GpuStages>();
    return st ? st->bytes() : 0;
  }
  void trim_pool(std::uint64_t bytes) override { pool->trim(bytes); }
  void set_pool_limit(std::uint64_t bytes) override { pool->set_limit(bytes); }
  std::array<std::uint64_t, 3> memory() const override {
    return {ctx::allocated_bytes(), ctx::pooled_bytes(), ctx::retired_bytes()};
  }
  // Sampling runs on the CPU, so no source is kept on the device.
  void release_shared_source() override {}
  std::uint64_t shared_source_bytes() const override { return 0; }

  std::optional<pipeline::Rendered> pass(const std::shared_ptr<const Image<Rgb>>& source,
                                         const pipeline::SourceInfo& info,
                                         const develop::settings::DevelopSettings& settings,
                                         const pipeline::RenderRequest& request, GpuStages* stages);
};

SharedBuf Cx::buffer(std::uint64_t n) { return std::make_shared<const ctx::Buf>(g.pool->buffer(n)); }

SharedBuf Cx::upload(std::span<const float> values) {
  ctx::Buf b = g.pool->upload(values.size());
  if (auto* r = raw(b); r != nullptr && !ctx::failed() && !values.empty() && r->bytes >= values.size() * 4) {
    std::memcpy(r->data, values.data(), values.size() * 4);
  }
  return std::make_shared<const ctx::Buf>(std::move(b));
}

void Cx::run(std::string_view name, const std::vector<std::uint32_t>& words, const std::vector<const ctx::Buf*>& bufs,
             std::uint64_t n) {
  if (ctx::failed()) return;
  if (t_fault != testing::Fault::None) {
    const testing::Fault f = t_fault;
    t_fault = testing::Fault::None;
    switch (f) {
      case testing::Fault::DeviceLost:
        ctx::fail(3, "device error: device lost (a test fault)");
        return;
      case testing::Fault::OutOfMemory:
        ctx::fail(1, "out of device memory: a test fault");
        return;
      default:
        ctx::fail(3, "readback failed: map callback: a test fault");
        return;
    }
  }
  const auto it = g.kernels.find(name);
  if (it == g.kernels.end()) {
    ctx::fail(3, "unknown kernel " + std::string(name));
    return;
  }
  if (bufs.size() != it->second.bindings) base::panic(std::string(name) + ": binding count");
  std::vector<const vk::Device::Buffer*> vb;
  for (const ctx::Buf* b : bufs) {
    const vk::Device::Buffer* r = b ? raw(*b) : nullptr;
    vb.push_back(r ? r : g.dummy.get());
  }
  const auto [gx, gy] = kernels::groups(n);
  const auto ran = g.dev->dispatch(*it->second.pipeline, words, vb, gx, gy);
  if (!ran) ctx::fail(ran.error().starts_with("out of device memory") ? 1 : 3, ran.error());
}

std::vector<float> Cx::read(const ctx::Buf& b, std::uint64_t n) {
  if (n > b.len()) base::panic("readback of " + std::to_string(n) + " values from a buffer of " + std::to_string(b.len()));
  std::vector<float> out(n, 0.0f);
  const auto* r = raw(b);
  if (ctx::failed() || r == nullptr || r->bytes < n * 4) return out;
  if (n > 0) std::memcpy(out.data(), r->data, n * 4);
  return out;
}

// ---- filters, the twins of the CPU's

// gaussian: three horizontal then three vertical box passes with the CPU
// blur's radii; without radii the input itself.
SharedBuf gaussian(Cx& cx, const SharedBuf& src, std::uint64_t w, std::uint64_t h, std::uint32_t ch, float sigma) {
  const auto radii = raster::blur::radii_for(w, h, sigma);
  if (!radii) return src;
  SharedBuf cur = src;
  for (const bool rows : {true, false}) {
    for (const std::uint32_t r : *radii) {
      if (r == 0) continue;
      SharedBuf next = cx.buffer(w * h * ch);
      cx.run(rows ? "box_h" : "box_v", {u32(w * h), u32(w), u32(h), ch, r}, {cur.get(), next.get()}, w * h);
      cur = std::move(next);
    }
  }
  return cur;
}

SharedBuf resize(Cx& cx, const SharedBuf& src, std::uint64_t sw, std::uint64_t sh, std::uint64_t dw, std::uint64_t dh,
                 std::uint32_t ch, raster::resample::Kernel k) {
  auto table = [&](std::uint64_t a, std::uint64_t b) {
    const auto t = kernels::taps(a, b, k);
    std::vector<float> f(t.size());
    if (!t.empty()) std::memcpy(f.data(), t.data(), 4 * t.size());
    return cx.upload(f);
  };
  const SharedBuf th = table(sw, dw);
  SharedBuf mid = cx.buffer(dw * sh * ch);
  cx.run("resize_h", {u32(sw), u32(sh), u32(dw), ch}, {src.get(), th.get(), mid.get()}, dw * sh);
  const SharedBuf tv = table(sh, dh);
  SharedBuf out = cx.buffer(dw * dh * ch);
  cx.run("resize_v", {u32(dw), u32(sh), u32(dh), ch}, {mid.get(), tv.get(), out.get()}, dw * dh);
  return out;
}

// coeffs: the blurred (A, B) pairs of the self-guided filter of p.
SharedBuf coeffs(Cx& cx, const SharedBuf& p, std::uint64_t w, std::uint64_t h, float r, float eps) {
  const std::uint64_t n = w * h;
  SharedBuf pp = cx.buffer(2 * n);
  cx.run("guided_pre", {u32(n)}, {p.get(), pp.get()}, n);
  const SharedBuf m = gaussian(cx, pp, w, h, 2, r);
  SharedBuf ab = cx.buffer(2 * n);
  cx.run("guided_ab", {u32(n), bits(eps)}, {m.get(), ab.get()}, n);
  return gaussian(cx, ab, w, h, 2, r);
}

SharedBuf apply(Cx& cx, const SharedBuf& p, const SharedBuf& ab, std::uint64_t n) {
  SharedBuf q = cx.buffer(n);
  cx.run("guided_apply", {u32(n)}, {p.get(), ab.get(), q.get()}, n);
  return q;
}

SharedBuf guided(Cx& cx, const SharedBuf& p, std::uint64_t w, std::uint64_t h, float r, float eps) {
  return apply(cx, p, coeffs(cx, p, w, h, r, eps), w * h);
}

SharedBuf guided_fast(Cx& cx, const SharedBuf& p, std::uint64_t w, std::uint64_t h, float r, float eps) {
  const std::uint32_t s = local::guided_fast_step(r);
  if (s < 2) return guided(cx, p, w, h, r, eps);
  const std::uint64_t sw = std::max<std::uint64_t>((w + s - 1) / s, 1);
  const std::uint64_t sh = std::max<std::uint64_t>((h + s - 1) / s, 1);
  const SharedBuf small = resize(cx, p, w, h, sw, sh, 1, raster::resample::Kernel::Box);
  const SharedBuf ab = coeffs(cx, small, sw, sh, r / static_cast<float>(s), eps);
  const SharedBuf full = resize(cx, ab, sw, sh, w, h, 2, raster::resample::Kernel::Triangle);
  return apply(cx, p, full, w * h);
}

SharedBuf median_hv(Cx& cx, const SharedBuf& p, std::uint64_t w, std::uint64_t h, std::uint32_t r) {
  const std::vector<std::uint32_t> words{u32(w * h), u32(w), u32(h), 1u, r};
  SharedBuf rows = cx.buffer(w * h);
  cx.run("median_h", words, {p.get(), rows.get()}, w * h);
  SharedBuf out = cx.buffer(w * h);
  cx.run("median_v", words, {rows.get(), out.get()}, w * h);
  return out;
}

SharedBuf tone_base(Cx& cx, const SharedBuf& log_l, std::uint64_t w, std::uint64_t h, std::uint32_t median,
                    float radius) {
  if (median != 0) return guided_fast(cx, median_hv(cx, log_l, w, h, median), w, h, radius, 0.35f);
  return guided_fast(cx, log_l, w, h, radius, 0.35f);
}

// map: an element-wise kernel from one image to a new buffer of `per`
// values per pixel.
SharedBuf map(Cx& cx, std::string_view name, const SharedBuf& a, std::uint64_t n, std::uint64_t per) {
  SharedBuf dst = cx.buffer(n * per);
  cx.run(name, {u32(n)}, {a.get(), dst.get()}, n);
  return dst;
}

std::vector<float> flat(const Image<Rgb>& img) {
  std::vector<float> out(img.pixels.size() * 3);
  if (!out.empty()) std::memcpy(out.data(), img.pixels.data(), out.size() * 4);
  return out;
}

Image<Rgb> unflat(const std::vector<float>& v, std::uint64_t w, std::uint64_t h) {
  auto img = Image<Rgb>::uninitialized(w, h);
  if (!v.empty()) std::memcpy(img.pixels.data(), v.data(), std::min(v.size(), img.pixels.size() * 3) * 4);
  return img;
}

pipeline::Plane plane_of(const std::vector<float>& v, std::uint64_t w, std::uint64_t h) {
  auto p = pipeline::Plane::uninitialized(w, h);
  if (!v.empty()) std::memcpy(p.pixels.data(), v.data(), std::min(v.size(), p.pixels.size()) * 4);
  return p;
}

// The stage timer: "  gpu {stage}: {ms} ms" with timing on.
class Clock {
 public:
  void stage(std::string_view name) { clock_.stage("gpu " + std::string(name)); }

 private:
  pipeline::StageClock clock_;
};

std::optional<pipeline::Rendered> VkContext::pass(const std::shared_ptr<const Image<Rgb>>& source,
                                                  const pipeline::SourceInfo& info,
                                                  const develop::settings::DevelopSettings& settings,
                                                  const pipeline::RenderRequest& request, GpuStages* stages) {
  Cx cx{*this};
  Clock clock;
  // 1. Plan and size check.
  const pipeline::Plan p = pipeline::plan(*source, info, settings, request);
  const develop::settings::DevelopSettings& s = *p.settings;
  const std::uint64_t W = p.out_w, H = p.out_h, N = W * H;
  const std::uint64_t limit = dev->info().limits.max_buffer();
  if (N * 12 > limit) {
    ctx::fail(0, std::to_string(W) + "\u00D7" + std::to_string(H) + " needs " +
                     std::to_string((N * 12 + kMiB - 1) / kMiB) + " MiB buffers, over the device's " +
                     std::to_string(limit / kMiB) + " MiB storage-buffer limit");
    return std::nullopt;
  }
  // 2. Cache lookup.
  std::optional<Entry> hit;
  if (stages) hit = stages->find(p.sample_key, source.get());
  clock.stage("plan");

  // 3. Sample (through the CPU geometry, then uploaded).
  SharedBuf sampled;
  std::optional<Image<Rgb>> host_sampled;
  if (hit) {
    sampled = hit->sampled;
  } else {
    auto made = p.frame.sample(*source, W, H);
    host_sampled = made ? std::move(*made) : Image<Rgb>::filled(W, H, pipeline::geometry::BLANK);
    sampled = cx.upload(flat(*host_sampled));
  }
  clock.stage("sample");

  // 4. Scene-linear steps.
  SharedBuf lin;
  if (hit && hit->lin && hit->lin_key == p.nr_key) {
    lin = hit->lin;
  } else {
    if (pipeline::lin_needs_cpu(s, info) || !p.eyes.empty()) {
      Image<Rgb> img = host_sampled ? *host_sampled : unflat(cx.read(*sampled, 3 * N), W, H);
      pipeline::lin_cpu(img, info, p);
      lin = cx.upload(flat(img));
    } else {
      lin = host_sampled ? cx.upload(flat(*host_sampled)) : nullptr;
      if (!lin) {
        lin = cx.buffer(3 * N);
        // A copy of the cached sampled image: the white balance works in place.
        const auto v = cx.read(*sampled, 3 * N);
        if (auto* r = Cx::raw(*lin); r && !ctx::failed()) std::memcpy(r->data, v.data(), v.size() * 4);
      }
      const auto m = pipeline::local::wb_matrix_for(info, s);
      std::vector<std::uint32_t> words{u32(N), m ? 1u : 0u};
      for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) words.push_back(m ? bits((*m)[r][c]) : 0u);
      cx.run("wb_k", words, {lin.get()}, N);
    }
    const double output_long = static_cast<double>(p.frame.output_long(W, H));
    const auto nr = local::nr_params(s, static_cast<double>(p.source_long), output_long);
    if (nr.luminance) {
      const SharedBuf L = map(cx, "log_lum_k", lin, N, 1);
      const SharedBuf F = guided(cx, L, W, H, nr.radius, nr.eps);
      cx.run("nr_lum", {u32(N), bits(nr.strength)}, {lin.get(), L.get(), F.get()}, N);
    }
    if (nr.colour) {
      const SharedBuf C = map(cx, "chroma_k", lin, N, 3);
      const SharedBuf Cb = gaussian(cx, C, W, H, 3, nr.sigma);
      cx.run("nr_col", {u32(N), bits(nr.amount)}, {lin.get(), C.get(), Cb.get()}, N);
    }
  }
  clock.stage("wb/nr");

  // 5. Planes.
  Planes planes;
  if (hit && hit->planes.nr_key == p.nr_key) {
    planes = hit->planes;
  } else {
    planes.nr_key = p.nr_key;
  }
  if (!planes.log_l) planes.log_l = map(cx, "log_lum_k", lin, N, 1);
  const SharedBuf log_l = planes.log_l;
  const auto sig = local::plane_sigmas(s, p.scale, request.full_quality);
  SharedBuf base = log_l;
  if (sig.base) {
    const auto key = local::base_key(s, sig.base_median, *sig.base);
    if (!(planes.base.buf && planes.base.key == key)) {
      planes.base = {key, tone_base(cx, log_l, W, H, sig.base_median, *sig.base)};
    }
    base = planes.base.buf;
  }
  auto keyed = [&](std::optional<float> sigma, Keyed<std::uint32_t>& slot, auto&& make) -> SharedBuf {
    if (!sigma) return nullptr;
    const std::uint32_t key = bits(*sigma);
    if (!(slot.buf && slot.key == key)) slot = {key, make(*sigma)};
    return slot.buf;
  };
  const SharedBuf clar = keyed(sig.clar, planes.clar, [&](float r) { return guided_fast(cx, log_l, W, H, r, 0.8f); });
  const SharedBuf tex = keyed(sig.tex, planes.tex, [&](float r) { return gaussian(cx, log_l, W, H, 1, r); });
  const SharedBuf dark = keyed(sig.dark, planes.dark, [&](float r) {
    SharedBuf d = gaussian(cx, map(cx, "dark_k", lin, N, 1), W, H, 1, r);
    planes.airlight = local::airlight_of(local::airlight_samples(plane_of(cx.read(*d, N), W, H)));
    return d;
  });
  const SharedBuf chroma =
      keyed(sig.chroma, planes.chroma, [&](float r) { return gaussian(cx, map(cx, "chroma_k", lin, N, 3), W, H, 3, r); });
  float airlight = sig.dark ? planes.airlight : 1.0f;
  if (p.airlight) airlight = *p.airlight;
  clock.stage("planes");

  // 6. Cache store.
  if (stages && !ctx::failed()) stages->store(Entry{planes, source, sampled, p.sample_key, p.nr_key, lin});

  // 7. Masks, evaluated on the CPU from read-back copies.
  std::optional<Image<Rgb>> host_lin;
  std::optional<pipeline::Plane> host_log_l;
  auto host_inputs = [&] {
    if (!host_lin) host_lin = unflat(cx.read(*lin, 3 * N), W, H);
    if (!host_log_l) host_log_l = plane_of(cx.read(*log_l, N), W, H);
    return pipeline::masks::Inputs{&p.frame, W, H, &*host_lin, static_cast<float>(s.light.exposure), &*host_log_l,
                                   p.mattes.get()};
  };
  std::vector<pipeline::masks::Evaluated> evaluated;
  if (!s.masks.empty()) evaluated = pipeline::masks::evaluate(s.masks, host_inputs());
  SharedBuf mask_buf;
  std::vector<pipeline::finish::Terms> terms;
  const bool with_chroma = chroma && !evaluated.empty();
  if (!evaluated.empty()) {
    std::vector<float> all((evaluated.size() + (with_chroma ? 3 : 0)) * N, 0.0f);
    for (std::size_t m = 0; m < evaluated.size(); ++m) {
      const auto& a = evaluated[m].alpha;
      if (a && a->pixels.size() == N) std::copy(a->pixels.begin(), a->pixels.end(), all.begin() + static_cast<std::ptrdiff_t>(m * N));
      terms.push_back(pipeline::finish::mask_terms(evaluated[m].adjust));
    }
    if (with_chroma) {
      const auto c = cx.read(*chroma, 3 * N);
      std::copy(c.begin(), c.end(), all.begin() + static_cast<std::ptrdiff_t>(evaluated.size() * N));
    }
    mask_buf = cx.upload(all);
  }
  clock.stage("masks");

  // 8. Finish.
  auto fp = pipeline::finish::FinishParams::make(s, p.frame, info.scene_referred, info.camera_tone, W, H, p.scale,
                                                 airlight, request.space);
  if (request.display) fp.for_display(*request.display, std::nullopt);
  if (fp.creative_lut) {
    ctx::fail(0, "creative LUT profiles are rendered on the CPU");
    return std::nullopt;
  }
  if (fp.peak != 1.0f) {
    ctx::fail(0, "HDR tone ranges are rendered on the CPU");
    return std::nullopt;
  }
  const params::PlaneFlags flags{clar != nullptr, tex != nullptr, dark != nullptr, with_chroma};
  const auto block = params::finish_block(fp, W, H, terms, static_cast<std::uint32_t>(evaluated.size()), flags);
  const SharedBuf aux = cx.upload(block.aux);
  const SharedBuf out = cx.buffer(N);
  if (auto* r = Cx::raw(*out); r && !ctx::failed()) std::memset(r->data, 0, std::min<std::uint64_t>(r->bytes, N * 4));
  const bool chroma_flat =
      std::all_of(fp.tone.chroma_curve.begin(), fp.tone.chroma_curve.end(), [](float v) { return v == 1.0f; });
  const std::uint64_t band = std::max<std::uint64_t>(16, (4194304 / std::max<std::uint64_t>(W, 1)) / 16 * 16);
  std::vector<std::uint32_t> words(block.words.begin(), block.words.end());
  words.push_back(0);
  words.push_back(chroma_flat ? 1u : 0u);
  const std::uint32_t y0_at = *params::offset_of("Y0");
  for (std::uint64_t y0 = 0; y0 < H; y0 += band) {
    const std::uint64_t rows = std::min(band, H - y0);
    words[y0_at] = u32(y0);
    words[kernels::FINISH_BAND_N] = u32(rows * W);
    cx.run("main", words,
           {lin.get(), log_l.get(), base.get(), clar.get(), tex.get(), dark.get(), mask_buf.get(), aux.get(), out.get()},
           rows * W);
  }
  // 10. Read-back.
  auto image = Image<Rgba8>::uninitialized(W, H);
  {
    const auto v = cx.read(*out, N);
    if (!v.empty()) std::memcpy(image.pixels.data(), v.data(), N * 4);
  }
  clock.stage("finish + readback");

  // 11. Result checks.
  if (ctx::failed()) return std::nullopt;
  std::uint64_t unwritten = 0;
  for (const Rgba8& px : image.pixels) unwritten += px[3] != 255 ? 1 : 0;
  if (unwritten > 0) {
    ctx::fail(3, "the GPU returned an incomplete image (" + std::to_string(unwritten) + " of " + std::to_string(N) +
                     " pixels unwritten)");
    return std::nullopt;
  }
  auto hist = p.window ? raster::histogram::Histogram::of_srgb8(image.crop(p.window->x, p.window->y, p.window->w, p.window->h))
                       : raster::histogram::Histogram::of_srgb8(image);
  clock.stage("histogram");
  if (N >= 4096 && hist.total > 0 && hist.r[0] == hist.total && hist.g[0] == hist.total && hist.b[0] == hist.total) {
    ctx::fail(2, "the GPU result is entirely black; rendering it on the CPU to be sure");
    return std::nullopt;
  }

  // 12. Overlay and window.
  const auto& ov = request.overlay;
  std::vector<const develop::settings::Mask*> shown;
  if (const auto* m = pipeline::visualize::mask_of(ov, s)) shown.push_back(m);
  if (std::holds_alternative<pipeline::visualize::AllMasksOverlay>(ov)) {
    for (const auto& m : s.masks) {
      if (m.visible && !m.components.empty()) shown.push_back(&m);
    }
  }
  std::vector<std::shared_ptr<const pipeline::Plane>> alphas;
  for (const auto* m : shown) {
    std::shared_ptr<const pipeline::Plane> alpha;
    for (const auto& e : evaluated) {
      if (e.id == m->id) {
        alpha = e.alpha;
        break;
      }
    }
    if (!alpha) alpha = pipeline::masks::evaluate_one(*m, host_inputs()).alpha;
    if (alpha) alphas.push_back(alpha);
  }
  pipeline::visualize::apply(image, ov, s, p.scale, alphas);
  if (p.window) image = image.crop(p.window->x, p.window->y, p.window->w, p.window->h);
  return pipeline::Rendered{std::move(hist), std::nullopt, std::move(image)};
}

PassResult VkContext::render(const std::shared_ptr<const Image<Rgb>>& source, const pipeline::SourceInfo& info,
                             const develop::settings::DevelopSettings& settings,
                             const pipeline::RenderRequest& request, pipeline::StageCache* cache) {
  PassResult out;
  ctx::take_failure();
  std::shared_ptr<GpuStages> stages = cache ? cache->extension<GpuStages>() : nullptr;
  {
    ctx::RenderScope scope(*pool);
    out.rendered = pass(source, info, settings, request, stages.get());
  }
  out.recorded = ctx::take_failure();
  if (out.recorded) out.rendered.reset();
  return out;
}

}  // namespace

std::optional<Entry> GpuStages::find(std::uint64_t sample_key, const raster::Image<raster::Rgb>* source) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.sample_key == sample_key && e.source.get() == source) return e;
  }
  return std::nullopt;
}

void GpuStages::store(Entry e) {
  std::vector<Entry> dropped;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->sample_key == e.sample_key && it->source == e.source) {
      dropped.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  entries_.push_back(std::move(e));
  while (entries_.size() > 2) {
    dropped.push_back(std::move(entries_.front()));
    entries_.erase(entries_.begin());
  }
}

std::uint64_t GpuStages::bytes() const {
  std::lock_guard lock(mutex_);
  std::unordered_set<const void*> seen;
  std::uint64_t total = 0;
  auto add = [&](const SharedBuf& b) {
    if (b && seen.insert(b.get()).second) total += b->len() * 4;
  };
  for (const Entry& e : entries_) {
    add(e.sampled);
    add(e.lin);
    add(e.planes.log_l);
    add(e.planes.base.buf);
    add(e.planes.clar.buf);
    add(e.planes.tex.buf);
    add(e.planes.dark.buf);
  }
  return total;
}

void GpuStages::clear() {
  std::vector<Entry> old;
  std::lock_guard lock(mutex_);
  old.swap(entries_);
}

std::size_t GpuStages::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::expected<std::shared_ptr<Context>, std::string> create() {
  auto made = vk::Device::create(vk::software_allowed());
  if (!made) return std::unexpected(made.error());
  auto c = std::make_shared<VkContext>();
  c->dev = std::shared_ptr<vk::Device>(std::move(*made));
  const std::string name = c->dev->info().name;
  for (const auto kname : kernels::names()) {
    const auto k = kernels::find(kname);
    const auto text = kernels::text(kname);
    auto spirv = vk::compile_glsl(*text);
    if (!spirv) {
      base::log::error(kTarget, "gpu: kernels failed to build on " + name + ": " + spirv.error());
      return std::unexpected(name + ": kernels failed to build (" + std::string(kname) + ": " + spirv.error() + ")");
    }
    auto pipe = c->dev->pipeline(*spirv, k->bindings.size());
    if (!pipe) {
      base::log::error(kTarget, "gpu: kernels failed to build on " + name + ": " + pipe.error());
      return std::unexpected(name + ": kernels failed to build (" + pipe.error() + ")");
    }
    c->kernels.emplace(std::string(kname), Compiled{std::move(*pipe), k->bindings.size()});
  }
  auto dummy = c->dev->make_buffer(16);
  if (!dummy) return std::unexpected(name + ": device creation failed (" + dummy.error() + ")");
  c->dummy = std::move(*dummy);
  c->pool = std::make_unique<ctx::Pool>(std::make_shared<VkAllocator>(c->dev), c->dev->info().limits.max_buffer());
  return c;
}

namespace testing {
void inject(Fault fault) { t_fault = fault; }
}  // namespace testing

}  // namespace gpu::render
