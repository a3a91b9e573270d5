/*
 * Renders a photo on a Vulkan device: pass plans the output, samples the source, applies the
 * scene-linear steps, builds blurred planes, evaluates masks, runs the finish kernel in bands and
 * reads the pixels back. Cx supplies pooled buffers and dispatches; after a failure it skips
 * dispatches and copies, so pass can run on and test halted() at a few points. VkContext::render
 * wraps a pass in a RenderScope and error scopes and discards the image when a failure turns up.
 * Between renders GpuStages keeps up to two sets of intermediate buffers, and a process-wide slot
 * keeps one large source.
 */
#include "gpu/render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <cstring>
#include <map>
#include <span>
#include <unordered_set>

#include "base/log.hpp"
#include "base/parallel.hpp"
#include "base/panic.hpp"
#include "gpu/kernels.hpp"
#include "gpu/finish_kernel.hpp"
#include "gpu/params.hpp"
#include "gpu/scopes.hpp"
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

// A fault belongs to the thread that injected it. Cx::run clears it as it fires, so it fails one
// dispatch and later ones run normally.
thread_local testing::Fault t_fault = testing::Fault::None;

// halted: the render has failed (recorded, or caught by its error scopes);
// its remaining device work is skipped.
bool halted() { return ctx::failed() || ctx::caught(); }

// device_failed: a failed device call: a read-back that timed out is the
// render's recorded failure; anything else is a device error for the
// render's error scopes, and a lost device takes the GPU out of use.
void device_failed(const std::string& error) {
  // Gives the text after the prefix, or nothing when the prefix differs, so a branch below can
  // test and extract in one step: "validation: x" yields "x".
  auto after = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!error.starts_with(prefix)) return std::nullopt;
    return error.substr(prefix.size());
  };
  if (error.starts_with("readback failed: ")) {
    ctx::fail(3, error);
  } else if (auto oom = after("out of device memory: ")) {
    ctx::report(ctx::DeviceError::OutOfMemory, *oom);
  } else if (auto lost = after("device lost: ")) {
    // The loss is announced on its own and then reported too, so that this render's error scopes
    // also see it. The report keeps the whole text, prefix included.
    ctx::device_lost("Unknown", *lost);
    ctx::report(ctx::DeviceError::Internal, error);
  } else if (auto invalid = after("validation: ")) {
    ctx::report(ctx::DeviceError::Validation, *invalid);
  } else {
    ctx::report(ctx::DeviceError::Internal, after("device error: ").value_or(error));
  }
}

// The text a failed dispatch gives for an injected fault.
std::string fault_text(testing::Fault f) {
  // The texts begin with the prefixes device_failed looks for, so an injected fault takes the same
  // route as a real one. The default case stands for a failed read-back and ends as a recorded
  // failure of kind 3.
  switch (f) {
    case testing::Fault::DeviceLost: return "device lost: a test fault";
    case testing::Fault::OutOfMemory: return "out of device memory: a test fault";
    case testing::Fault::Validation: return "validation: a test fault";
    default: return "readback failed: map callback: a test fault";
  }
}

// Holds one large source on the device for the whole process. The weak pointer lets the slot
// recognise its image without keeping the host copy alive, and the mutex covers both fields, since
// they must change together.
struct SharedSlot {
  std::mutex mutex;
  std::weak_ptr<const Image<Rgb>> image;
  SharedBuf buf;
};
SharedSlot& shared_slot() {
  // Allocated once and never deleted, so no destructor of the slot runs among the static
  // destructors at exit.
  static SharedSlot* s = new SharedSlot();
  return *s;
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
// Keeps the low 32 bits, so a count or size passed through here has to be below 2^32.
std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

class VkAllocator final : public ctx::Allocator {
 public:
  explicit VkAllocator(std::shared_ptr<vk::Device> dev) : dev_(std::move(dev)) {}
  // The placeholder flag makes no difference here, as the pool already asks for 16 real bytes. On
  // failure the error goes to device_failed and the handle is null; Cx::run then binds the dummy
  // buffer in its place, and the copying methods skip it.
  std::shared_ptr<void> create(std::uint64_t bytes, bool) override {
    auto made = dev_->make_buffer(bytes);
    if (!made) {
      device_failed(made.error());
      return nullptr;
    }
    return *made;
  }

 private:
  std::shared_ptr<vk::Device> dev_;
};

// A built kernel with its number of bindings, which run compares with the buffers it is handed
// before dispatching.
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
  // copy: the first n values of one buffer into another.
  void copy(const ctx::Buf& from, const ctx::Buf& to, std::uint64_t n) {
    auto* a = raw(from);
    auto* b = raw(to);
    // The sizes are compared in bytes because an over-limit request leaves a 16-byte buffer whose
    // len() still claims n values; trusting len() would write past its end.
    if (halted() || !a || !b || a->bytes < n * 4 || b->bytes < n * 4) return;
    if (n > 0) std::memcpy(b->data, a->data, n * 4);
  }
  // read: the first n values of a buffer (zeros after a failure).
  std::vector<float> read(const ctx::Buf& b, std::uint64_t n);
  static vk::Device::Buffer* raw(const ctx::Buf& b) {
    // The cast holds because the pool of a VkContext is built on VkAllocator, whose handles point
    // at vk::Device::Buffer. The result is null for a moved-from Buf or a failed allocation, so
    // callers test it.
    return static_cast<vk::Device::Buffer*>(const_cast<void*>(b.handle()));
  }
};

class VkContext final : public Context {
 public:
  // Declared first and so destroyed last: the pool, the pipelines and the dummy buffer are gone
  // before this reference to the device is dropped.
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
    // A cache without GPU stages counts as 0 bytes.
    auto st = cache.peek_extension<GpuStages>();
    return st ? st->bytes() : 0;
  }
  void trim_pool(std::uint64_t bytes) override { pool->trim(bytes); }
  void set_pool_limit(std::uint64_t bytes) override { pool->set_limit(bytes); }
  std::array<std::uint64_t, 3> memory() const override {
    return {ctx::allocated_bytes(), ctx::pooled_bytes(), ctx::retired_bytes()};
  }
  void release_shared_source() override { render::release_shared_source(); }
  std::uint64_t shared_source_bytes() const override { return render::shared_source_bytes(); }

  std::optional<pipeline::Rendered> pass(const std::shared_ptr<const Image<Rgb>>& source,
                                         const pipeline::SourceInfo& info,
                                         const develop::settings::DevelopSettings& settings,
                                         const pipeline::RenderRequest& request, GpuStages* stages);
};

SharedBuf Cx::buffer(std::uint64_t n) { return std::make_shared<const ctx::Buf>(g.pool->buffer(n)); }

SharedBuf Cx::upload(std::span<const float> values) {
  ctx::Buf b = g.pool->upload(values.size());
  // The byte test keeps a large image out of the 16-byte placeholder. When a condition fails the
  // buffer is returned unfilled, which does no harm as the render has then failed or has nothing
  // to copy.
  if (auto* r = raw(b); r != nullptr && !halted() && !values.empty() && r->bytes >= values.size() * 4) {
    std::memcpy(r->data, values.data(), values.size() * 4);
  }
  return std::make_shared<const ctx::Buf>(std::move(b));
}

void Cx::run(std::string_view name, const std::vector<std::uint32_t>& words, const std::vector<const ctx::Buf*>& bufs,
             std::uint64_t n) {
  if (halted()) return;
  if (t_fault != testing::Fault::None) {
    const testing::Fault f = t_fault;
    // Cleared before the error is reported, so the fault fires once.
    t_fault = testing::Fault::None;
    device_failed(fault_text(f));
    return;
  }
  const auto it = g.kernels.find(name);
  if (it == g.kernels.end()) {
    ctx::fail(3, "unknown kernel " + std::string(name));
    return;
  }
  // A wrong number of buffers is a mistake in the calling code, not a device failure, so it stops
  // the program instead of being recorded.
  if (bufs.size() != it->second.bindings) base::panic(std::string(name) + ": binding count");
  std::vector<const vk::Device::Buffer*> vb;
  for (const ctx::Buf* b : bufs) {
    const vk::Device::Buffer* r = b ? raw(*b) : nullptr;
    // The number of bindings is fixed for a pipeline, so an absent or unallocated buffer is stood
    // in for by the 16-byte dummy. The kernel has to learn from its words that such a plane is not
    // there; the finish step does this with its plane flags.
    vb.push_back(r ? r : g.dummy.get());
  }
  const auto [gx, gy] = kernels::groups(n);
  const auto ran = g.dev->dispatch(*it->second.pipeline, words, vb, gx, gy);
  if (!ran) device_failed(ran.error());
}

std::vector<float> Cx::read(const ctx::Buf& b, std::uint64_t n) {
  // len() is the length asked for, even on a 16-byte placeholder. An over-limit buffer therefore
  // passes this test and gets the zeros from the byte check below instead of a panic.
  if (n > b.len()) base::panic("readback of " + std::to_string(n) + " values from a buffer of " + std::to_string(b.len()));
  std::vector<float> out(n, 0.0f);
  const auto* r = raw(b);
  if (halted() || r == nullptr || r->bytes < n * 4) return out;
  if (n > 0) std::memcpy(out.data(), r->data, n * 4);
  return out;
}

// ---- filters, the twins of the CPU's

// gaussian: three horizontal then three vertical box passes with the CPU
// blur's radii; without radii the input itself.
SharedBuf gaussian(Cx& cx, const SharedBuf& src, std::uint64_t w, std::uint64_t h, std::uint32_t ch, float sigma) {
  const auto radii = raster::blur::radii_for(w, h, sigma);
  // The result can be the very buffer passed in, here or when the radii are all 0. Callers
  // therefore must not write into a blurred plane in place.
  if (!radii) return src;
  SharedBuf cur = src;
  for (const bool rows : {true, false}) {
    for (const std::uint32_t r : *radii) {
      if (r == 0) continue;
      // A box pass reads neighbours of the pixel it writes, so it can't work in place and gets a
      // fresh target. Moving next into cur drops the previous buffer, which stays retired while
      // the render's scope is open.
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
    // The taps are 32-bit entries copied bit for bit, not converted to float, because upload takes
    // floats. The kernel has to read the same bits back.
    if (!t.empty()) std::memcpy(f.data(), t.data(), 4 * t.size());
    return cx.upload(f);
  };
  const SharedBuf th = table(sw, dw);
  // Width first, so the intermediate has the new width and the old height: 6000 × 4000 to 1500 ×
  // 1000 passes through 1500 × 4000.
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
  // Holds two values per pixel so that one two-channel blur serves both. guided_ab turns the
  // blurred pair and eps into a local line, and the second blur averages the lines of neighbouring
  // windows before they are applied.
  SharedBuf pp = cx.buffer(2 * n);
  cx.run("guided_pre", {u32(n)}, {p.get(), pp.get()}, n);
  const SharedBuf m = gaussian(cx, pp, w, h, 2, r);
  SharedBuf ab = cx.buffer(2 * n);
  cx.run("guided_ab", {u32(n), bits(eps)}, {m.get(), ab.get()}, n);
  return gaussian(cx, ab, w, h, 2, r);
}

// Evaluates the averaged lines at the pixels of p. ab needs two values for each of the n pixels of
// p, so coefficients made at a smaller size have to be enlarged first.
SharedBuf apply(Cx& cx, const SharedBuf& p, const SharedBuf& ab, std::uint64_t n) {
  SharedBuf q = cx.buffer(n);
  cx.run("guided_apply", {u32(n)}, {p.get(), ab.get(), q.get()}, n);
  return q;
}

SharedBuf guided(Cx& cx, const SharedBuf& p, std::uint64_t w, std::uint64_t h, float r, float eps) {
  return apply(cx, p, coeffs(cx, p, w, h, r, eps), w * h);
}

SharedBuf guided_fast(Cx& cx, const SharedBuf& p, std::uint64_t w, std::uint64_t h, float r, float eps) {
  // Works out the coefficients at 1/s of the size, where blurs are cheap, but applies them to the
  // full-size p, so fine detail in p is not lost to the reduction. A step below 2 would save
  // nothing and takes the plain route.
  const std::uint32_t s = local::guided_fast_step(r);
  if (s < 2) return guided(cx, p, w, h, r, eps);
  // Rounded up and at least 1, so the last partial block keeps a pixel: a width of 1,001 with s =
  // 4 gives 251.
  const std::uint64_t sw = std::max<std::uint64_t>((w + s - 1) / s, 1);
  const std::uint64_t sh = std::max<std::uint64_t>((h + s - 1) / s, 1);
  const SharedBuf small = resize(cx, p, w, h, sw, sh, 1, raster::resample::Kernel::Box);
  // The radius shrinks with the image: 32 pixels at s = 4 are 8 pixels here and cover the same
  // area.
  const SharedBuf ab = coeffs(cx, small, sw, sh, r / static_cast<float>(s), eps);
  const SharedBuf full = resize(cx, ab, sw, sh, w, h, 2, raster::resample::Kernel::Triangle);
  return apply(cx, p, full, w * h);
}

// guided_cross: the input re-expressed locally as a linear function of the
// guide (both planes of n = w × h), then never below the input: the twin of
// the CPU's refinement of a self-masking brush stroke.
SharedBuf guided_cross(Cx& cx, const SharedBuf& guide, const SharedBuf& input, std::uint64_t w, std::uint64_t h,
                       float sigma, float eps) {
  const std::uint64_t n = w * h;
  SharedBuf means = cx.buffer(2 * n);
  // The same kernel runs twice; its second word, 0 or 1, chooses which pair of values it writes.
  // Each pair gets its own two-channel blur.
  cx.run("xguided_pre", {u32(n), 0u}, {guide.get(), input.get(), means.get()}, n);
  SharedBuf corr = cx.buffer(2 * n);
  cx.run("xguided_pre", {u32(n), 1u}, {guide.get(), input.get(), corr.get()}, n);
  const SharedBuf m = gaussian(cx, means, w, h, 2, sigma);
  const SharedBuf c = gaussian(cx, corr, w, h, 2, sigma);
  // Drops these two before more buffers are requested. If the blur had no radii, m and c are the
  // same buffers and keep them alive.
  means.reset();
  corr.reset();
  SharedBuf ab = cx.buffer(2 * n);
  cx.run("xguided_ab", {u32(n), bits(eps)}, {m.get(), c.get(), ab.get()}, n);
  const SharedBuf mab = gaussian(cx, ab, w, h, 2, sigma);
  SharedBuf q = cx.buffer(n);
  // The kernel also gets the input itself, which it needs to hold the result at or above it.
  cx.run("xguided_apply", {u32(n)}, {guide.get(), mab.get(), input.get(), q.get()}, n);
  return q;
}

// Runs a median along the rows and then one along the columns of that result, which is cheaper
// than a median over the square window and not the same thing.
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
  // The median comes first, so that small outliers are gone before the edge-preserving filter,
  // which might otherwise keep them as edges.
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
  // Copies pixels as raw floats, so a pixel has to be exactly three packed floats; unflat and
  // upload_image rest on the same layout.
  if (!out.empty()) std::memcpy(out.data(), img.pixels.data(), out.size() * 4);
  return out;
}

Image<Rgb> unflat(const std::vector<float>& v, std::uint64_t w, std::uint64_t h) {
  auto img = Image<Rgb>::uninitialized(w, h);
  // The length is the shorter of the two, so a vector of the wrong size can't run past either end.
  if (!v.empty()) std::memcpy(img.pixels.data(), v.data(), std::min(v.size(), img.pixels.size() * 3) * 4);
  return img;
}

pipeline::Plane plane_of(const std::vector<float>& v, std::uint64_t w, std::uint64_t h) {
  auto p = pipeline::Plane::uninitialized(w, h);
  if (!v.empty()) std::memcpy(p.pixels.data(), v.data(), std::min(v.size(), p.pixels.size()) * 4);
  return p;
}

SharedBuf upload_image(Cx& cx, const Image<Rgb>& img) {
  // Views the pixels in place as floats, which saves the extra host copy that flat would make.
  return cx.upload(std::span<const float>(reinterpret_cast<const float*>(img.pixels.data()), img.pixels.size() * 3));
}

// resident: the source's buffer on the device, kept between renders.
SharedBuf resident(Cx& cx, const std::shared_ptr<const Image<Rgb>>& source, GpuStages* stages) {
  if (!stages) return upload_image(cx, *source);
  // Sources above this size go to the process-wide slot, so stage caches showing the same photo
  // share one device copy. Smaller ones stay with the stages of their own cache.
  if (source->pixels.size() > SHARED_SOURCE_PIXELS) {
    SharedSlot& slot = shared_slot();
    std::lock_guard lock(slot.mutex);
    // lock() gives null once the image is gone, so a new image that happens to get the old address
    // is not mistaken for it. The mutex stays held during the upload, and a second render of the
    // same photo waits and then finds the buffer.
    if (slot.buf && slot.image.lock() == source) return slot.buf;
    slot.buf.reset();
    slot.image = source;
    slot.buf = upload_image(cx, *source);
    return slot.buf;
  }
  return stages->source(source, [&] { return upload_image(cx, *source); });
}

SharedBuf sample_on_device(Cx& cx, const std::shared_ptr<const Image<Rgb>>& source, const pipeline::Plan& p,
                           GpuStages* stages) {
  const std::uint64_t W = p.out_w, H = p.out_h;
  const auto sp = p.frame.sample_plan(source->width, source->height, W, H);
  SharedBuf base = resident(cx, source, stages);
  std::uint64_t bw = source->width, bh = source->height;
  if (p.frame.orient != geom::Orientation::Normal) {
    // The map leads from an oriented pixel back to the source, as the kernel walks over output
    // pixels. Its six integers are passed as raw words, which preserves negative values: −1
    // travels as 0xffffffff.
    const auto m = orient_map(p.frame.orient, bw, bh);
    const std::uint64_t ow = sp.oriented_w, oh = sp.oriented_h;
    SharedBuf o = cx.buffer(3 * ow * oh);
    std::vector<std::uint32_t> words{u32(bw), u32(bh), u32(ow), u32(oh)};
    for (const std::int32_t v : m) words.push_back(static_cast<std::uint32_t>(v));
    cx.run("orient", words, {base.get(), o.get()}, ow * oh);
    base = std::move(o);
    bw = ow;
    bh = oh;
  }
  if (sp.reduce) {
    // Reduces to the working size before the affine or warp, which then samples an image near the
    // output's scale. bw and bh follow, because the words below describe the image actually bound.
    base = resize(cx, base, bw, bh, sp.work_w, sp.work_h, 3, raster::resample::Kernel::Mitchell);
    bw = sp.work_w;
    bh = sp.work_h;
  }
  // Without orientation or reduction this is the resident source itself, not a copy. Whoever
  // changes pixels must copy first, as pass does for its scene-linear buffer.
  if (sp.mode == pipeline::geometry::SampleMode::Identity) return base;
  SharedBuf out = cx.buffer(3 * W * H);
  std::vector<std::uint32_t> words{u32(bw), u32(bh), u32(W), u32(H)};
  for (const double v : sp.map.c) words.push_back(bits(static_cast<float>(v)));
  if (sp.mode == pipeline::geometry::SampleMode::Bilinear) {
    cx.run("sample_affine", words, {base.get(), out.get()}, W * H);
    return out;
  }
  if (!p.frame.warp) {
    // A warped plan without a warp: the affine and the scale in one.
    auto c = sp.map.c;
    // Even entries of the map produce x and odd ones y, so the x scale goes to entries 0, 2 and 4
    // and the y scale to 1, 3 and 5. The results replace words 4 to 9.
    for (std::size_t k = 0; k < 6; k += 2) {
      c[k] *= sp.scale[0];
      c[k + 1] *= sp.scale[1];
    }
    for (std::size_t k = 0; k < 6; ++k) words[4 + k] = bits(static_cast<float>(c[k]));
    cx.run("sample_affine", words, {base.get(), out.get()}, W * H);
    return out;
  }
  std::array<std::uint32_t, pipeline::optics::GPU_WORDS> block{};
  // Sizes and map fill entries 0 to 9, the two scales 10 and 11, and write_gpu_words then adds the
  // warp's own. The order matters to the kernel, which reads by position.
  std::copy(words.begin(), words.end(), block.begin());
  block[10] = bits(static_cast<float>(sp.scale[0]));
  block[11] = bits(static_cast<float>(sp.scale[1]));
  pipeline::optics::write_gpu_words(*p.frame.warp, block);
  const auto cov = coverage_mask(*p.frame.warp, sp.map, W, H);
  std::vector<float> cov_f(cov.size());
  // The mask words are bit patterns moved through a float vector for upload; converting them by
  // value would lose bits.
  if (!cov.empty()) std::memcpy(cov_f.data(), cov.data(), cov.size() * 4);
  const SharedBuf cov_buf = cx.upload(cov_f);
  cx.run("sample_warp", std::vector<std::uint32_t>(block.begin(), block.end()), {base.get(), out.get(), cov_buf.get()},
         W * H);
  return out;
}

// Masks: every visible mask with components gets one plane of the mask
// buffer, in order; the blurred chromaticity follows the planes.
struct MaskSet {
  SharedBuf buf;
  // These point into the settings' mask list, so the settings must outlive the set. The index in
  // this list is also the index of the mask's plane and of its terms.
  std::vector<const develop::settings::Mask*> masks;
  std::vector<pipeline::finish::Terms> terms;
};

// write: values into a buffer from value `at` on (a host-visible copy).
void write(const ctx::Buf& b, std::uint64_t at, std::span<const float> v) {
  auto* r = Cx::raw(b);
  // at counts values, not bytes. A write that would run past the buffer is dropped whole instead
  // of being cut short.
  if (halted() || !r || r->bytes < (at + v.size()) * 4 || v.empty()) return;
  std::memcpy(static_cast<float*>(r->data) + at, v.data(), v.size() * 4);
}

// zero: clears the first n values of a buffer.
void zero(const ctx::Buf& b, std::uint64_t n) {
  auto* r = Cx::raw(b);
  if (r && !halted()) std::memset(r->data, 0, std::min<std::uint64_t>(r->bytes, n * 4));
}

// painted_dabs: the stroke with only the dabs the CPU paints: those that
// touch the output, up to the CPU's work budget.
pipeline::masks::BrushDabs painted_dabs(pipeline::masks::BrushDabs D, std::uint64_t W, std::uint64_t H) {
  const double budget = pipeline::masks::MAX_STROKE_WORK * static_cast<double>(W) * static_cast<double>(H);
  double work = 0.0;
  std::vector<geom::Point> kept;
  for (const auto& d : D.dabs) {
    // The dab's box is clipped to the output and its area is the cost. A dab of radius 10 at (5,
    // 5) spans 0 to 15 both ways and costs 225; one wholly outside costs nothing and is skipped.
    const double ya = std::max(0.0, std::floor(d.y - D.radius)), yb = std::min(double(H), std::ceil(d.y + D.radius));
    const double xa = std::max(0.0, std::floor(d.x - D.radius)), xb = std::min(double(W), std::ceil(d.x + D.radius));
    if (!(yb > ya) || !(xb > xa)) continue;
    work += (yb - ya) * (xb - xa);
    // Stops at the first dab over the budget; later ones are dropped even if small, so the stroke
    // is cut at one point along its path.
    if (work > budget) break;
    kept.push_back(d);
  }
  D.dabs = std::move(kept);
  return D;
}

MaskSet masks_on_device(Cx& cx, const SharedBuf& lin, const SharedBuf& log_l, const SharedBuf& chroma,
                        const pipeline::Plan& p, const develop::settings::DevelopSettings& s,
                        const std::function<pipeline::masks::Inputs()>& host) {
  namespace shape = develop::settings::shape;
  using develop::settings::MaskOp;
  MaskSet out;
  for (const auto& m : s.masks) {
    if (m.visible && !m.components.empty()) out.masks.push_back(&m);
  }
  if (out.masks.empty()) return out;
  const std::uint64_t W = p.out_w, H = p.out_h, N = W * H, nm = out.masks.size();
  // Mask planes come first, then three chroma values per pixel if there is a chroma plane: two
  // masks on 1,000 pixels put the chroma at value 2,000 of 5,000.
  out.buf = cx.buffer(nm * N + (chroma ? 3 * N : 0));
  // Buffers from the pool still hold old values. A refined mask that yields no alpha writes
  // nothing and relies on its plane being 0.
  zero(*out.buf, nm * N);
  if (chroma) {
    const auto v = cx.read(*chroma, 3 * N);
    write(*out.buf, nm * N, v);
  }
  // Output pixel centre to positions in fractions of the long edge.
  const double fw = p.frame.ow, fh = p.frame.oh, L = std::max(fw, fh);
  auto aff = p.frame.out_to_norm(static_cast<double>(W), static_cast<double>(H)).c;
  // Both axes end up in units of the long edge, so a circle stays round. For a 6000 × 4000 frame L
  // is 6000: the x entries are kept and the y entries multiplied by 2/3.
  for (std::size_t k = 0; k < 6; k += 2) {
    aff[k] *= fw / L;
    aff[k + 1] *= fh / L;
  }
  const float ev = static_cast<float>(s.light.exposure);
  const SharedBuf comp = cx.buffer(N);
  for (std::uint32_t m = 0; m < nm; ++m) {
    const auto& mask = *out.masks[m];
    out.terms.push_back(pipeline::finish::mask_terms(mask.adjust));
    if (mask.refine > 0.0) {
      // Edge refinement is the CPU's.
      const auto e = pipeline::masks::evaluate_one(mask, host());
      // The CPU result is the finished plane, so the component loop and the finalize step are
      // skipped. Applying invert or amount to it again would be wrong.
      if (e.alpha) write(*out.buf, m * N, e.alpha->pixels);
      continue;
    }
    bool first = true;
    for (const auto& cm : mask.components) {
      // The first component gets 0 unless it intersects, in which case it gets 3 and meets the
      // cleared plane. A Subtract is thus 0 in first place and 2 later on.
      const std::uint32_t op = first && cm.op != MaskOp::Intersect
                                   ? 0u
                                   : (cm.op == MaskOp::Add ? 1u : cm.op == MaskOp::Subtract ? 2u : 3u);
      first = false;
      // Fixed head: size, shape kind (set below), invert flag, then the six map entries as words 4
      // to 9. The shape's own parameters follow from word 10.
      std::vector<std::uint32_t> words{u32(W), u32(H), 0u, cm.invert ? 1u : 0u};
      for (const double v : aff) words.push_back(bits(static_cast<float>(v)));
      auto f = [&](double v) { words.push_back(bits(static_cast<float>(v))); };
      SharedBuf aux;
      const auto& sh = cm.shape;
      if (const auto* l = sh.get_if<shape::Linear>()) {
        const double ax = l->start.x * fw / L, ay = l->start.y * fh / L;
        const double dx = (l->end.x - l->start.x) * fw / L, dy = (l->end.y - l->start.y) * fh / L;
        double dd = dx * dx + dy * dy;
        // Start and end in the same place would give a squared length of 0, and the position along
        // the gradient is divided by it. Written as a negated test, it also replaces a NaN.
        if (!(dd > 1e-12)) dd = 1e-12;
        words[2] = 0;
        f(ax), f(ay), f(dx), f(dy), f(dd);
      } else if (const auto* r = sh.get_if<shape::Radial>()) {
        const double th = -r->angle * 0.017453292519943295;
        words[2] = 1;
        f(r->center.x * fw / L), f(r->center.y * fh / L), f(std::cos(th)), f(std::sin(th));
        // Radii are kept above 0 because positions are scaled by them, and the feather turns from
        // percent into 0 to 1.
        f(r->rx > 1e-6 ? r->rx : 1e-6), f(r->ry > 1e-6 ? r->ry : 1e-6), f(std::clamp(r->feather / 100.0, 0.0, 1.0));
        words.push_back(r->invert ? 1u : 0u);
      } else if (const auto* lr = sh.get_if<shape::LuminanceRange>()) {
        words[2] = 2;
        f(lr->lo), f(lr->hi), f(std::max(static_cast<float>(lr->lo_feather), 0.001f)),
            f(std::max(static_cast<float>(lr->hi_feather), 0.001f)), f(ev);
      } else if (const auto* cr = sh.get_if<shape::ColorRange>()) {
        words[2] = 3;
        f(pipeline::masks::color_range_tolerance(cr->refine)), f(std::exp2(ev));
        // The count tells the kernel how many colours aux holds. With no samples it is 0, and aux
        // is still a valid small buffer.
        words.push_back(u32(cr->samples.size()));
        std::vector<float> samples;
        for (const auto& v : cr->samples) samples.insert(samples.end(), {float(v[0]), float(v[1]), float(v[2])});
        aux = cx.upload(samples);
      } else if (const auto* br = sh.get_if<shape::Brush>()) {
        // One dispatch for all strokes; stroke by stroke when one masks
        // itself automatically; on the CPU when they hold too many dabs.
        std::vector<pipeline::masks::BrushDabs> strokes;
        std::uint64_t total = 0;
        bool self_masked = false;
        for (const auto& st : br->strokes) {
          strokes.push_back(painted_dabs(pipeline::masks::brush_dabs(st, p.frame, W, H), W, H));
          total += strokes.back().dabs.size();
          self_masked = self_masked || strokes.back().auto_mask;
        }
        // The limit is tested on the dabs that painted_dabs kept, so parts of a stroke outside the
        // output don't push the brush onto the CPU.
        if (total > MAX_GPU_DABS) {
          words[2] = 99;
        } else if (!self_masked) {
          words[2] = 4;
          words.push_back(u32(strokes.size()));
          aux = cx.upload(brush_aux(strokes, true));
        } else {
          words[2] = 4;
          // Here strokes are made one at a time, so the inversion has to wait until they are
          // joined; inverting single strokes would give another shape. The extra word says that
          // one stroke is in aux.
          words[3] = 0;
          words.push_back(1u);
          zero(*comp, N);
          for (const auto& st : strokes) {
            // brush_aux is told to ignore erase, since the stroke's plane has to show where it
            // paints. Erasing happens in the combine below, with 2 for an erasing stroke and 1 for
            // a painting one.
            const SharedBuf one_aux = cx.upload(brush_aux({st}, false));
            SharedBuf one = cx.buffer(N);
            cx.run("shape", words, {lin.get(), log_l.get(), one_aux.get(), one.get(), out.buf.get()}, N);
            if (st.auto_mask) {
              // The refinement radius is a quarter of the brush radius and at least 1 pixel: 40
              // gives 10, 2 gives 1.
              one = guided_cross(cx, log_l, one, W, H, static_cast<float>(std::max(1.0, 0.25 * st.radius)), 0.02f);
            }
            cx.run("combine", {u32(N), 0u, 0u, st.erase ? 2u : 1u}, {nullptr, nullptr, nullptr, one.get(), comp.get()},
                   N);
          }
          if (cm.invert) {
            // Inverts the joined strokes in plane 0 of comp, at full amount.
            cx.run("finalize", {u32(N), 0u, 0u, 1u, bits(1.0f)}, {nullptr, nullptr, nullptr, nullptr, comp.get()}, N);
          }
          words[2] = 98;  // the component plane is made
        }
      } else {
        words[2] = 99;  // computed on the CPU
      }
      if (words[2] == 99) {
        auto plane = pipeline::masks::shape_alpha(sh, host());
        if (cm.invert) {
          // Kernels get the invert flag in word 3; a plane from the CPU has to be inverted here.
          for (float& v : plane.pixels) v = 1.0f - v;
        }
        write(*comp, 0, plane.pixels);
      } else if (words[2] != 98) {
        cx.run("shape", words, {lin.get(), log_l.get(), aux.get(), comp.get(), out.buf.get()}, N);
      }
      cx.run("combine", {u32(N), 0u, m, op}, {nullptr, nullptr, nullptr, comp.get(), out.buf.get()}, N);
    }
    // Runs once after the components are joined, as the mask's own inversion and strength apply to
    // the whole: an amount of 50 gives 0.5.
    cx.run("finalize", {u32(N), 0u, m, mask.invert ? 1u : 0u, bits(static_cast<float>(mask.adjust.amount / 100.0))},
           {nullptr, nullptr, nullptr, comp.get(), out.buf.get()}, N);
  }
  return out;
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
  // Three floats per pixel are the largest plane set of a plain image step, so this is tested
  // before anything is allocated. 4000 × 3000 needs 144,000,000 bytes, shown as 138 MiB, and fails
  // under a limit of 128 MiB.
  if (N * 12 > limit) {
    ctx::fail(0, std::to_string(W) + "\u00D7" + std::to_string(H) + " needs " +
                     std::to_string((N * 12 + kMiB - 1) / kMiB) + " MiB buffers, over the device's " +
                     std::to_string(limit / kMiB) + " MiB storage-buffer limit");
    return std::nullopt;
  }
  // 2. Cache lookup.
  std::optional<Entry> hit;
  // A hit returns a copy of the entry whose shared pointers keep the buffers alive, even if
  // another render evicts the entry meanwhile.
  if (stages) hit = stages->find(p.sample_key, source.get());
  clock.stage("plan");

  // 3. Sample: on the device from the resident source, or through the CPU
  // geometry (a source over one buffer, a warp that needs double precision).
  SharedBuf sampled;
  std::optional<Image<Rgb>> host_sampled;
  const bool f64 = p.frame.warp && p.frame.warp->needs_f64();
  if (hit) {
    sampled = hit->sampled;
  } else if (f64 || source->pixels.empty() || source->pixels.size() * 12 > limit) {
    auto made = p.frame.sample(*source, W, H);
    host_sampled = made ? std::move(*made) : Image<Rgb>::filled(W, H, pipeline::geometry::BLANK);
    // The host copy is kept as well, so the CPU steps below need no read-back.
    sampled = cx.upload(flat(*host_sampled));
  } else {
    sampled = sample_on_device(cx, source, p, stages);
  }
  clock.stage("sample");

  // 4. Scene-linear steps.
  SharedBuf lin;
  // The sample may match while the noise or colour settings differ, so the scene-linear buffer has
  // a key of its own. With another key just this and the later stages are redone.
  if (hit && hit->lin && hit->lin_key == p.nr_key) {
    lin = hit->lin;
  } else {
    if (pipeline::lin_needs_cpu(s, info)) {
      Image<Rgb> img = host_sampled ? *host_sampled : unflat(cx.read(*sampled, 3 * N), W, H);
      pipeline::lin_cpu(img, info, p);
      lin = cx.upload(flat(img));
    } else {
      // A copy of the sampled image: the white balance works in place.
      lin = cx.buffer(3 * N);
      cx.copy(*sampled, *lin, 3 * N);
      const auto m = pipeline::local::wb_matrix_for(info, s);
      // Without a matrix the flag is 0 and nine zero words are still sent, so the block keeps its
      // length.
      std::vector<std::uint32_t> words{u32(N), m ? 1u : 0u};
      for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) words.push_back(m ? bits((*m)[r][c]) : 0u);
      cx.run("wb_k", words, {lin.get()}, N);
      if (!p.eyes.empty()) {
        // Three words of head, then nine per eye. An absent catchlight sends zeros, so eye k
        // starts at word 3 + 9k.
        std::vector<std::uint32_t> ew{u32(N), u32(W), u32(p.eyes.size())};
        for (const auto& e : p.eyes) {
          const bool cl = e.catchlight.has_value();
          ew.insert(ew.end(), {bits(e.cx), bits(e.cy), bits(e.r), bits(e.darken), e.pet ? 1u : 0u, cl ? 1u : 0u,
                               bits(cl ? e.catchlight->x : 0.0f), bits(cl ? e.catchlight->y : 0.0f),
                               bits(cl ? e.catchlight->r : 0.0f)});
        }
        cx.run("redeye_k", ew, {lin.get()}, N);
      }
    }
    const double output_long = static_cast<double>(p.frame.output_long(W, H));
    const auto nr = local::nr_params(s, static_cast<double>(p.source_long), output_long);
    // Both reductions change the buffer in place. Colour comes second, so its chroma is taken from
    // pixels whose luminance is already reduced.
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
  // Planes are derived from the scene-linear buffer, so a different key makes them stale together.
  // With the same key a plane is judged by its own radius below.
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
    // Sigmas are compared by their bits. An unused plane stays in its slot, so turning a slider to
    // 0 and back finds it again.
    if (!(slot.buf && slot.key == key)) slot = {key, make(*sigma)};
    return slot.buf;
  };
  const SharedBuf clar = keyed(sig.clar, planes.clar, [&](float r) { return guided_fast(cx, log_l, W, H, r, 0.8f); });
  const SharedBuf tex = keyed(sig.tex, planes.tex, [&](float r) { return gaussian(cx, log_l, W, H, 1, r); });
  const SharedBuf dark = keyed(sig.dark, planes.dark, [&](float r) {
    SharedBuf d = gaussian(cx, map(cx, "dark_k", lin, N, 1), W, H, 1, r);
    // Rounded up so the tail is covered: 100 pixels give 15 samples. The airlight estimate then
    // reads back a seventh of the plane.
    const std::uint64_t n7 = (N + 6) / 7;
    const SharedBuf few = cx.buffer(n7);
    cx.run("subsample", {u32(n7)}, {d.get(), few.get()}, n7);
    // Saved beside the plane, because a cached dark plane skips this code and the render still
    // needs the matching value.
    planes.airlight = local::airlight_of(cx.read(*few, n7));
    return d;
  });
  const SharedBuf chroma =
      keyed(sig.chroma, planes.chroma, [&](float r) { return gaussian(cx, map(cx, "chroma_k", lin, N, 3), W, H, 3, r); });
  float airlight = sig.dark ? planes.airlight : 1.0f;
  // A value fixed by the plan wins over the one estimated from the image.
  if (p.airlight) airlight = *p.airlight;
  clock.stage("planes");

  // 6. Cache store.
  if (stages && !halted()) stages->store(Entry{planes, source, sampled, p.sample_key, p.nr_key, lin});

  // 7. Masks, evaluated on the CPU from read-back copies.
  std::optional<Image<Rgb>> host_lin;
  // Filled on first use and kept for the rest of the pass, so a mask or overlay on the CPU costs
  // one read-back between them. Inputs holds pointers to these two, which therefore have to
  // outlive it.
  std::optional<pipeline::Plane> host_log_l;
  auto host_inputs = [&] {
    if (!host_lin) host_lin = unflat(cx.read(*lin, 3 * N), W, H);
    if (!host_log_l) host_log_l = plane_of(cx.read(*log_l, N), W, H);
    return pipeline::masks::Inputs{&p.frame, W, H, &*host_lin, static_cast<float>(s.light.exposure), &*host_log_l,
                                   p.mattes.get()};
  };
  const MaskSet ms = masks_on_device(cx, lin, log_l, chroma, p, s, host_inputs);
  // The blurred chroma reaches the finish kernel inside the mask buffer, so without masks there is
  // nowhere to read it from and the flag stays off.
  const bool with_chroma = chroma && !ms.masks.empty();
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
  // Tells the kernel which planes are real, since an absent one is bound as the dummy buffer.
  const params::PlaneFlags flags{clar != nullptr, tex != nullptr, dark != nullptr, with_chroma};
  const auto block = params::finish_block(fp, W, H, ms.terms, static_cast<std::uint32_t>(ms.masks.size()), flags);
  const SharedBuf aux = cx.upload(block.aux);
  const SharedBuf out = cx.buffer(N);
  // A reused buffer may hold an earlier image with alpha 255. Clearing it lets the check for
  // unwritten pixels find what this render left out.
  if (auto* r = Cx::raw(*out); r && !halted()) std::memset(r->data, 0, std::min<std::uint64_t>(r->bytes, N * 4));
  const bool chroma_flat =
      std::all_of(fp.tone.chroma_curve.begin(), fp.tone.chroma_curve.end(), [](float v) { return v == 1.0f; });
  // Bands of about 4 million pixels keep a dispatch short. The rows are rounded down to a multiple
  // of 16 and are at least 16: a width of 6,000 gives 699, then 688, so 4,000 rows take six
  // dispatches.
  const std::uint64_t band = std::max<std::uint64_t>(16, (4194304 / std::max<std::uint64_t>(W, 1)) / 16 * 16);
  std::vector<std::uint32_t> words(block.words.begin(), block.words.end());
  words.push_back(0);
  words.push_back(chroma_flat ? 1u : 0u);
  const std::uint32_t y0_at = *params::offset_of("Y0");
  for (std::uint64_t y0 = 0; y0 < H; y0 += band) {
    const std::uint64_t rows = std::min(band, H - y0);
    // Just the first row and the pixel count differ between bands; the other words are shared.
    words[y0_at] = u32(y0);
    words[kernels::FINISH_BAND_N] = u32(rows * W);
    cx.run("main", words,
           {lin.get(), log_l.get(), base.get(), clar.get(), tex.get(), dark.get(), ms.buf.get(), aux.get(), out.get()},
           rows * W);
  }
  // 10. Read-back.
  auto image = Image<Rgba8>::uninitialized(W, H);
  {
    const auto v = cx.read(*out, N);
    // Each value is really a packed 8-bit pixel, so the bits are copied and never used as floats.
    if (!v.empty()) std::memcpy(image.pixels.data(), v.data(), N * 4);
  }
  clock.stage("finish + readback");

  // 11. Result checks.
  if (halted()) return std::nullopt;
  std::uint64_t unwritten = 0;
  // The output was cleared, so an alpha other than 255 marks a pixel the kernel did not write.
  for (const Rgba8& px : image.pixels) unwritten += px[3] != 255 ? 1 : 0;
  if (unwritten > 0) {
    ctx::fail(3, "the GPU returned an incomplete image (" + std::to_string(unwritten) + " of " + std::to_string(N) +
                     " pixels unwritten)");
    return std::nullopt;
  }
  auto hist = p.window ? raster::histogram::Histogram::of_srgb8(image.crop(p.window->x, p.window->y, p.window->w, p.window->h))
                       : raster::histogram::Histogram::of_srgb8(image);
  clock.stage("histogram");
  // An all-black result of 4,096 pixels or more, such as 64 × 64, is handed back as a failure of
  // kind 2. In smaller images black is accepted as it is.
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
    for (std::size_t k = 0; k < ms.masks.size(); ++k) {
      if (ms.masks[k]->id == m->id) {
        auto* r = Cx::raw(*ms.buf);
        // The plane number is the index in ms.masks. The size test covers a mask buffer that is
        // only a placeholder.
        if (r && r->bytes >= (k + 1) * N * 4) {
          auto plane = pipeline::Plane::uninitialized(W, H);
          std::memcpy(plane.pixels.data(), static_cast<const float*>(r->data) + k * N, N * 4);
          alpha = std::make_shared<const pipeline::Plane>(std::move(plane));
        }
        break;
      }
    }
    // Reached for a mask without a plane, such as a hidden one selected for the overlay.
    if (!alpha) alpha = pipeline::masks::evaluate_one(*m, host_inputs()).alpha;
    if (alpha) alphas.push_back(alpha);
  }
  pipeline::visualize::apply(image, ov, s, p.scale, alphas);
  // Cropped last, because the overlay's planes have the size of the full output.
  if (p.window) image = image.crop(p.window->x, p.window->y, p.window->w, p.window->h);
  return pipeline::Rendered{std::move(hist), std::nullopt, std::move(image)};
}

PassResult VkContext::render(const std::shared_ptr<const Image<Rgb>>& source, const pipeline::SourceInfo& info,
                             const develop::settings::DevelopSettings& settings,
                             const pipeline::RenderRequest& request, pipeline::StageCache* cache) {
  PassResult out;
  // Discards a failure left on this thread by earlier work; halted() would otherwise be true from
  // the start and nothing would be dispatched.
  ctx::take_failure();
  std::shared_ptr<GpuStages> stages = cache ? cache->extension<GpuStages>() : nullptr;
  {
    ctx::RenderScope scope(*pool);
    auto scopes = ctx::ErrorScopes::push();
    out.rendered = pass(source, info, settings, request, stages.get());
    // Popped while the render scope is still open, after pass has dropped its local buffers. Those
    // go to the pool when the scope closes.
    out.scopes = scopes.pop();
  }
  out.recorded = ctx::take_failure();
  // A failure can surface after pass returned an image, so either kind takes the image back.
  if (out.recorded || out.scopes) out.rendered.reset();
  return out;
}

}  // namespace

std::optional<Entry> GpuStages::find(std::uint64_t sample_key, const raster::Image<raster::Rgb>* source) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    // Comparing addresses is enough, as an entry shares ownership of its source and the address
    // can't be reused while it exists.
    if (e.sample_key == sample_key && e.source.get() == source) return e;
  }
  return std::nullopt;
}

void GpuStages::store(Entry e) {
  // Declared before the lock and so destroyed after it: the buffers are released with the mutex
  // free. pass stores an entry only if the render has not failed.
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
  // Two entries stay. Replacing an equal key moves it to the back, so the front is the one stored
  // longest ago.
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
    // Buffers are counted once by address, since the sampled image can be the resident source
    // itself. The size is that asked for, not that of the pooled buffer behind it.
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
  // Taken while mutex_ is held. Code that needs both has to keep this order to avoid a deadlock;
  // clear() holds them one after the other.
  std::lock_guard source_lock(source_mutex_);
  add(source_buf_);
  return total;
}

void GpuStages::clear() {
  std::vector<Entry> old;
  {
    std::lock_guard lock(mutex_);
    // The entries move into old, which is destroyed after both locks are gone.
    old.swap(entries_);
  }
  std::lock_guard lock(source_mutex_);
  source_buf_.reset();
  source_image_.reset();
}

std::uint64_t shared_source_bytes() {
  SharedSlot& slot = shared_slot();
  std::lock_guard lock(slot.mutex);
  return slot.buf ? slot.buf->len() * 4 : 0;
}

void release_shared_source() {
  SharedBuf old;
  SharedSlot& slot = shared_slot();
  std::lock_guard lock(slot.mutex);
  // old was declared before the lock, so the buffer is released once the mutex is free.
  old = std::move(slot.buf);
  slot.image.reset();
}

std::array<std::int32_t, 6> orient_map(geom::Orientation o, std::uint64_t w, std::uint64_t h) {
  using geom::Orientation;
  // An orientation is split into an optional mirror followed by quarter turns; Transpose, for
  // example, is a mirror and three turns.
  bool flip = false;
  int turns = 0;
  switch (o) {
    case Orientation::FlipH: flip = true; break;
    case Orientation::Rotate180: turns = 2; break;
    case Orientation::FlipV: flip = true; turns = 2; break;
    case Orientation::Transpose: flip = true; turns = 3; break;
    case Orientation::Rotate90: turns = 1; break;
    case Orientation::Transverse: flip = true; turns = 1; break;
    case Orientation::Rotate270: turns = 3; break;
    default: break;
  }
  // T maps a pixel of the latest image to the source; each step maps its
  // output to its input: T = T ∘ step.
  std::array<std::int64_t, 6> T{1, 0, 0, 0, 1, 0};  // x' = T0 x + T1 y + T2, y' = T3 x + T4 y + T5
  auto then = [&](std::array<std::int64_t, 6> s) {
    const auto t = T;
    T = {t[0] * s[0] + t[1] * s[3], t[0] * s[1] + t[1] * s[4], t[0] * s[2] + t[1] * s[5] + t[2],
         t[3] * s[0] + t[4] * s[3], t[3] * s[1] + t[4] * s[4], t[3] * s[2] + t[4] * s[5] + t[5]};
  };
  auto cw = static_cast<std::int64_t>(w), ch = static_cast<std::int64_t>(h);
  if (flip) then({-1, 0, cw - 1, 0, 1, 0});
  // For one turn of a 3 × 2 image the map is x' = y, y' = 1 − x: the turned image's (0, 0) comes
  // from (0, 1), the lower left. Width and height swap after a turn, as the next one starts from
  // the turned size.
  for (int k = 0; k < turns; ++k) {
    then({0, 1, 0, -1, 0, ch - 1});  // (x, y) of the turned image is (y, h − 1 − x) of its input
    std::swap(cw, ch);
  }
  std::array<std::int32_t, 6> out{};
  for (std::size_t k = 0; k < 6; ++k) out[k] = static_cast<std::int32_t>(T[k]);
  return out;
}

std::vector<float> brush_aux(const std::vector<pipeline::masks::BrushDabs>& strokes, bool honour_erase) {
  std::vector<float> head, dabs;
  for (const auto& D : strokes) {
    const std::size_t first = dabs.size();
    // A stroke without dabs keeps these values, an inverted box that contains no pixel.
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const auto& d : D.dabs) {
      dabs.insert(dabs.end(), {static_cast<float>(d.x), static_cast<float>(d.y)});
      x0 = std::min(x0, static_cast<float>(d.x - D.radius));
      y0 = std::min(y0, static_cast<float>(d.y - D.radius));
      x1 = std::max(x1, static_cast<float>(d.x + D.radius));
      y1 = std::max(y1, static_cast<float>(d.y + D.radius));
    }
    // Twelve floats per stroke, then all dabs as x, y pairs. The first float is an absolute index:
    // with strokes of 3 and 5 dabs the heads take 24 floats and the dabs start at 24 and 30.
    head.insert(head.end(), {static_cast<float>(first + 12 * strokes.size()), static_cast<float>(D.dabs.size()),
                             static_cast<float>(D.radius), static_cast<float>(D.hard), D.flow, D.density,
                             D.erase && honour_erase ? 1.0f : 0.0f, x0, y0, x1, y1, D.auto_mask ? 1.0f : 0.0f});
  }
  head.insert(head.end(), dabs.begin(), dabs.end());
  return head;
}

std::vector<std::uint32_t> coverage_mask(const pipeline::optics::Warp& warp, const geom::Affine& map,
                                         std::uint64_t width, std::uint64_t height) {
  // One bit per pixel, rows padded to whole words: a width of 70 takes three words, the last using
  // 6 bits.
  const std::uint64_t per_row = (width + 31) / 32;
  std::vector<std::uint32_t> words(per_row * height, 0u);
  const std::uint64_t bands = (height + 15) / 16;
  // A band covers 16 whole rows and so writes words no other band touches, which is why no lock is
  // needed.
  base::parallel_for(bands, 1, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const std::uint64_t y0 = 16 * b, y1 = std::min<std::uint64_t>(y0 + 16, height);
      for (std::uint64_t k = 0; k < per_row; ++k) {
        const std::uint64_t x0 = 32 * k, x1 = std::min<std::uint64_t>(x0 + 32, width);
        // Decides a block of up to 32 × 16 pixels at once where it can. Without an answer the
        // block is tested pixel by pixel.
        const auto all = warp.block_coverage(map, x0, x1, y0, y1);
        for (std::uint64_t y = y0; y < y1; ++y) {
          std::uint32_t word = 0;
          if (all) {
            // A shift by 32 is undefined for a 32-bit value, hence the separate case for a full
            // word; 6 pixels give 0x3f.
            word = *all ? (x1 - x0 == 32 ? 0xffffffffu : (1u << (x1 - x0)) - 1u) : 0u;
          } else {
            for (std::uint64_t x = x0; x < x1; ++x) {
              if (warp.covers(map, x, y)) word |= 1u << (x - x0);
            }
          }
          words[y * per_row + k] = word;
        }
      }
    }
  });
  return words;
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
  // Kernels are built up front, so one that does not build refuses the whole context here instead
  // of failing a render later.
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
  // Made directly on the device, outside the pool, so it is neither counted nor trimmed.
  auto dummy = c->dev->make_buffer(16);
  if (!dummy) return std::unexpected(name + ": device creation failed (" + dummy.error() + ")");
  c->dummy = std::move(*dummy);
  c->pool = std::make_unique<ctx::Pool>(std::make_shared<VkAllocator>(c->dev), c->dev->info().limits.max_buffer());
  return c;
}

namespace testing {
// Has to be called on the thread that will render, as the fault is thread-local.
void inject(Fault fault) { t_fault = fault; }

std::optional<std::vector<float>> guided_cross(Context& context, const pipeline::Plane& guide,
                                               const pipeline::Plane& input, float sigma, float eps) {
  auto* vc = dynamic_cast<VkContext*>(&context);
  if (!vc || guide.width != input.width || guide.height != input.height) return std::nullopt;
  ctx::take_failure();
  std::vector<float> out;
  std::optional<Failure> caught;
  {
    ctx::RenderScope scope(*vc->pool);
    auto scopes = ctx::ErrorScopes::push();
    Cx cx{*vc};
    const SharedBuf g = cx.upload(guide.pixels);
    const SharedBuf in = cx.upload(input.pixels);
    // Qualified because the function of the same name in testing would hide it.
    const SharedBuf q = gpu::render::guided_cross(cx, g, in, guide.width, guide.height, sigma, eps);
    out = cx.read(*q, guide.pixels.size());
    // Popped after the read, so errors from the dispatches are included. The buffers end with the
    // block, before the render scope does.
    caught = scopes.pop();
  }
  if (ctx::take_failure() || caught) return std::nullopt;
  return out;
}
}  // namespace testing

}  // namespace gpu::render
