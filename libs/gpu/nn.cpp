/*
 * Runs a convolutional network on a Vulkan device, one square tile at a time. plan::layout turns
 * the network into steps, reordered weights and a small set of shared activation buffers; runner
 * compiles the kernels those steps need, uploads the weights and hands back a NetRunner, whose run
 * fills a workspace, submits the steps as one batch and copies the result out. The device is
 * created once per process and its outcome, good or bad, is kept. Failures that put the device in
 * doubt set a process-wide broken state that dev and run check first, so later calls are refused
 * early.
 */
#include "gpu/nn.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>

#include "base/log.hpp"
#include "gpu/backend.hpp"
#include "gpu/service.hpp"
#include "gpu/vulkan.hpp"

namespace gpu::nn {
namespace {

using denoise::net::Op;
using Error = denoise_core::run::Error;

constexpr std::string_view kTarget = "gpu";
constexpr const char* kClosing = "Kessimbra Veloro is closing";

// The atomic flag lets the common healthy case be checked without a lock; the mutex guards only
// the text. health() allocates this with new and never deletes it, so threads still running during
// static destruction can use it.
struct Health {
  std::atomic<bool> broken{false};
  std::mutex mutex;
  std::optional<std::string> why;
};
Health& health() {
  static Health* h = new Health();
  return *h;
}

// One pending fault per thread: a test that injects one cannot disturb a run on another thread.
thread_local testing::Fault t_fault = testing::Fault::None;

// fault_text: what a dispatch reports for an injected fault.
std::string fault_text(testing::Fault f) {
  // The part before the colon matters: run chooses its error path by matching these prefixes, so
  // they must stay equal to the strings it tests.
  switch (f) {
    case testing::Fault::OutOfMemory: return "out of device memory: a test fault";
    case testing::Fault::Timeout: return "readback failed: a test fault";
    default: return "device error: a test fault";
  }
}

// Once settled is true, either dev is set or error holds the reason, and neither changes again.
struct Cell {
  std::mutex mutex;
  bool settled = false;
  std::shared_ptr<const Dev> dev;
  std::string error;
};
Cell& cell() {
  static Cell* c = new Cell();
  return *c;
}

// Name and limits are read before the device is moved out of made, since *made no longer holds it
// afterwards.
std::expected<std::shared_ptr<const Dev>, std::string> make_device() {
  vk::Device::Wants wants;
  wants.allow_software = vk::software_allowed();
  wants.name_like = adapter_wanted(std::getenv("OMBREVALIS_GPU_ADAPTER"));
  auto made = vk::Device::create_for_denoise(wants);
  if (!made) return std::unexpected(made.error());
  auto d = std::make_shared<Dev>();
  d->adapter = (*made)->info().name;
  d->backend = "Vulkan";
  d->max_buffer = (*made)->info().limits.max_buffer();
  d->device = std::shared_ptr<vk::Device>(std::move(*made));
  base::log::info(kTarget, "gpu (denoise): " + d->adapter + " (" + d->backend + ")");
  return d;
}

std::expected<std::shared_ptr<const Dev>, std::string> create_device() {
  const auto backends = backend::compute_backends(backend::env_choice(), backend::build_backends());
  if (!backends) return std::unexpected(std::string("disabled by OMBREVALIS_GPU_BACKEND=off"));
  // The local object stays in scope until make_device has returned, so it spans the whole device
  // creation.
  const backend::Armed armed = backend::with_marker("device and kernel creation (backends " + backends->text() + ")");
  return make_device();
}

// Rounds up to a multiple of m, which must not be zero: round_up(48, 32) is (48 + 31) / 32 * 32 =
// 64.
std::uint64_t round_up(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }
std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

// Picks the largest of 16, 8 and 4 that divides the channel count, so the kernel's channel loop
// ends on a full block: 96 gives 16, 24 gives 8, 12 gives 4. Callers have already refused counts
// that 4 does not divide.
std::uint32_t block_k(std::uint64_t cin) { return cin % 16 == 0 ? 16 : (cin % 8 == 0 ? 8 : 4); }

// Treats convolution as a matrix product: rows are pixels, columns are output channels. A
// workgroup covers BM pixels by BN channels and each of its 256 invocations accumulates a 4 by 4
// block, which requires BM * BN = 4096. Per tap and per BK input channels, the group loads shared
// As and Bs, then multiplies; the barriers keep loading and reading apart. Pixels outside the
// image count as zero. Mode 0 writes pixel-major output, mode 1 spreads four channel groups over a
// 2 by 2 block of pixels, and mode 2 does the same but writes separate planes.
constexpr std::string_view kConv = R"(#version 450
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
layout(std430, set = 0, binding = 0) readonly buffer Params { uint P[]; };
layout(std430, set = 0, binding = 1) readonly buffer Src0 { float src0[]; };
layout(std430, set = 0, binding = 2) readonly buffer Src1 { float src1[]; };
layout(std430, set = 0, binding = 3) readonly buffer Wgt { vec4 wgt[]; };
layout(std430, set = 0, binding = 4) readonly buffer Bias { vec4 bias[]; };
layout(std430, set = 0, binding = 5) buffer Dst { float dst[]; };
const uint BM = {{BM}}u;
const uint BN = {{BN}}u;
const uint BK = {{BK}}u;
const uint B_VECS = {{B_VECS}}u;
shared float As[BK * BM];
shared vec4 Bs[B_VECS];
void main() {
  uint h = P[0], w = P[1], c0 = P[2], c1 = P[3], n = P[4], npad = P[5], k = P[6], mode = P[7], cout = P[8];
  bool leaky = P[9] != 0u;
  float alpha = uintBitsToFloat(P[10]);
  uint t = gl_LocalInvocationID.x;
  uint row0 = gl_WorkGroupID.x * BM, col0 = gl_WorkGroupID.y * BN;
  uint tr = t / (BN / 4u), tc = t % (BN / 4u);
  uint cin = c0 + c1, pad = (k - 1u) / 2u, hw = h * w;
  vec4 acc[4] = vec4[4](vec4(0.0), vec4(0.0), vec4(0.0), vec4(0.0));
  for (uint tap = 0u; tap < k * k; ++tap) {
    int dy = int(tap / k) - int(pad), dx = int(tap % k) - int(pad);
    for (uint ci0 = 0u; ci0 < cin; ci0 += BK) {
      for (uint e = t; e < BK * BM; e += 256u) {
        uint kk = e / BM, mm = e % BM, m = row0 + mm, ci = ci0 + kk;
        float v = 0.0;
        if (m < hw && ci < cin) {
          int y = int(m / w) + dy, x = int(m % w) + dx;
          if (y >= 0 && y < int(h) && x >= 0 && x < int(w)) {
            uint p = uint(y) * w + uint(x);
            v = ci < c0 ? src0[p * c0 + ci] : src1[p * c1 + (ci - c0)];
          }
        }
        As[kk * BM + mm] = v;
      }
      for (uint e = t; e < B_VECS; e += 256u) {
        uint kk = e / (BN / 4u), nv = e % (BN / 4u);
        Bs[e] = ci0 + kk < cin ? wgt[((tap * cin + ci0 + kk) * npad + col0) / 4u + nv] : vec4(0.0);
      }
      barrier();
      for (uint kk = 0u; kk < BK; ++kk) {
        vec4 b = Bs[kk * (BN / 4u) + tc];
        for (uint i = 0u; i < 4u; ++i) acc[i] += As[kk * BM + 4u * tr + i] * b;
      }
      barrier();
    }
  }
  uint cb = col0 + 4u * tc;
  if (cb >= n) return;
  vec4 b = bias[cb / 4u];
  for (uint i = 0u; i < 4u; ++i) {
    uint m = row0 + 4u * tr + i;
    if (m >= hw) continue;
    vec4 v = acc[i] + b;
    if (leaky) {
      for (uint c = 0u; c < 4u; ++c) { if (v[c] < 0.0) v[c] *= alpha; }
    }
    uint y = m / w, x = m % w;
    if (mode == 0u) {
      for (uint c = 0u; c < 4u; ++c) dst[m * n + cb + c] = v[c];
    } else if (mode == 1u) {
      uint q = cb / cout, co = cb % cout;
      uint oy = 2u * y + q / 2u, ox = 2u * x + q % 2u;
      for (uint c = 0u; c < 4u; ++c) dst[(oy * 2u * w + ox) * cout + co + c] = v[c];
    } else {
      uint plane = cb / 4u;
      for (uint d = 0u; d < 4u; ++d) {
        dst[plane * 4u * h * w + (2u * y + d / 2u) * 2u * w + 2u * x + d % 2u] = v[d];
      }
    }
  }
}
)";

// Takes the maximum of each 2 by 2 pixel block, four channels per vec4. The output index is
// rebuilt from both dispatch dimensions because layout splits long dispatches into rows;
// invocations past P[3], the number of output vec4s, return without writing.
constexpr std::string_view kPool = R"(#version 450
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(std430, set = 0, binding = 0) readonly buffer Params { uint P[]; };
layout(std430, set = 0, binding = 1) readonly buffer Src { vec4 src[]; };
layout(std430, set = 0, binding = 2) buffer Dst { vec4 dst[]; };
void main() {
  uint o = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u;
  uint h = P[0], w = P[1], c4 = P[2];
  if (o >= P[3]) return;
  uint c = o % c4, px = o / c4, ow = w / 2u;
  uint oy = px / ow, ox = px % ow;
  uint a = ((2u * oy) * w + 2u * ox) * c4 + c;
  dst[o] = max(max(src[a], src[a + c4]), max(src[a + w * c4], src[a + w * c4 + c4]));
}
)";

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, as an empty one would match without end.
std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

// Null, empty and all-blank values mean no preference. Otherwise the trimmed text is lowercased
// for ASCII letters only, independent of the locale: "  Abc\n" becomes "abc".
std::optional<std::string> adapter_wanted(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && white(v.front())) v.remove_prefix(1);
  while (!v.empty() && white(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  std::string out(v);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

void mark_broken(const std::string& reason) {
  Health& h = health();
  std::lock_guard lock(h.mutex);
  // The first reason wins, so follow-up errors don't hide the cause. The text is stored before the
  // flag is raised.
  if (!h.why) h.why = reason;
  h.broken.store(true);
}

std::optional<std::string> broken_reason() {
  Health& h = health();
  if (!h.broken.load()) return std::nullopt;
  std::lock_guard lock(h.mutex);
  // The fallback covers heal() clearing the text between the flag check and the lock.
  return h.why.value_or("device error");
}

// The broken state and the switch are checked on each call, ahead of the cell, so a device that
// was created fine is still refused after a failure. A failed creation is cached too: later
// callers get the same error and no second attempt is made.
std::expected<std::shared_ptr<const Dev>, std::string> dev() {
  if (auto why = broken_reason()) return std::unexpected("stopped after a GPU failure: " + *why);
  if (auto off = switched_off()) return std::unexpected(*off);
  Cell& c = cell();
  {
    std::lock_guard lock(c.mutex);
    if (c.settled) {
      if (c.dev) return c.dev;
      return std::unexpected(c.error);
    }
  }
  auto work = exit::enter();
  if (!work) return std::unexpected(std::string(kClosing));
  std::lock_guard lock(c.mutex);
  // Checked again because the lock was released before exit::enter, and another thread may have
  // settled the cell in between. Creation runs under the lock, so concurrent first callers wait
  // for one result.
  if (!c.settled) {
    auto made = create_device();
    c.settled = true;
    if (made) {
      c.dev = *made;
    } else {
      c.error = made.error();
      base::log::warn(kTarget, "gpu (denoise): " + c.error);
    }
  }
  if (c.dev) return c.dev;
  return std::unexpected(c.error);
}

// The block sizes become shader constants because they set the sizes of the shared arrays. B_VECS
// counts vec4s: bk 16 and bn 64 give 16 * 64 / 4 = 256.
std::string kernel_source(const Kernel& k) {
  if (k.pool) return std::string(kPool);
  std::string s(kConv);
  s = replace_all(s, "{{BM}}", std::to_string(k.bm));
  s = replace_all(s, "{{BN}}", std::to_string(k.bn));
  s = replace_all(s, "{{BK}}", std::to_string(k.bk));
  s = replace_all(s, "{{B_VECS}}", std::to_string(k.bk * k.bn / 4));
  return s;
}

// Returns a slot index for a tensor of this many bytes, reusing a released slot where it can.
// Sizes are only planned here and the buffers are made later, so enlarging a slot costs no copy.
std::uint64_t plan::alloc(std::uint64_t bytes, std::vector<std::uint64_t>& slots, std::vector<std::uint64_t>& free) {
  if (free.empty()) {
    slots.push_back(bytes);
    return slots.size() - 1;
  }
  std::optional<std::size_t> at;
  // Best fit: the smallest free slot that is large enough. With free sizes 100, 400 and 200, a
  // request for 150 takes the 200.
  for (std::size_t i = 0; i < free.size(); ++i) {
    const std::uint64_t s = slots[free[i]];
    if (s >= bytes && (!at || s < slots[free[*at]])) at = i;
  }
  if (!at) {
    // Nothing fits, so the largest free slot grows, which adds the fewest bytes. With free sizes
    // 100, 400 and 200, a request for 500 raises the 400 to 500.
    for (std::size_t i = 0; i < free.size(); ++i) {
      if (!at || slots[free[i]] >= slots[free[*at]]) at = i;
    }
    slots[free[*at]] = bytes;
  }
  const std::uint64_t slot = free[*at];
  // Removes the entry by overwriting it with the last one; the order of the free list carries no
  // meaning.
  free[*at] = free.back();
  free.pop_back();
  return slot;
}

// Values are numbered so that 0 is the network input and j + 1 is the output of op j; last, place
// and released are all indexed that way. cap is the largest allowed buffer in bytes.
std::expected<Layout, std::string> plan::layout(const denoise::net::Net& net, std::uint64_t tile, std::uint64_t cap) {
  const auto& ops = net.ops();
  const auto& shapes = net.shapes();
  if (!net.fits_tile(tile)) return std::unexpected(std::string("the tile does not fit the network"));
  if (tile > 1024) return std::unexpected(std::string("the tile is larger than the kernels' dispatches reach"));
  if (net.input_channels() % 4 != 0) return std::unexpected(std::string("the input channel count is not a multiple of 4"));
  const std::string tail_text = "the network does not end in a 1 × 1 convolution to 12 channels and depth-to-space";
  if (ops.size() < 2) return std::unexpected(tail_text);
  const std::uint64_t fin = ops.size() - 2;
  {
    const Op& c = ops[fin];
    const Op& s = ops.back();
    // The last convolution must have exactly this form because it performs the shuffle itself: its
    // 12 channels are 3 planes of 4 sub-pixels, written straight to the output in mode 2. The
    // Shuffle op then produces no step.
    if (c.kind != Op::Kind::Conv || c.joined || c.k != 1 || c.cout != 12 || c.leaky || s.kind != Op::Kind::Shuffle ||
        s.input != fin + 1) {
      return std::unexpected(tail_text);
    }
  }
  // Last reader of every value.
  std::vector<std::optional<std::uint64_t>> last(ops.size() + 1);
  // Ops are visited in order, so a later reader overwrites an earlier one. A value without a
  // reader stays empty and its slot is never released.
  for (std::uint64_t j = 0; j < ops.size(); ++j) {
    last[ops[j].input] = j;
    if (ops[j].joined) last[*ops[j].joined] = j;
  }
  Layout out;
  // Both lengths count floats, not bytes. The output has 3 planes at twice the tile's side, hence
  // the factor 4.
  out.in_len = net.input_channels() * tile * tile;
  out.out_len = 3 * 4 * tile * tile;
  std::vector<std::optional<Place>> place(ops.size() + 1);
  place[0] = Place{Place::Kind::Input, 0};
  std::vector<std::uint64_t> free;
  std::vector<bool> released(ops.size() + 1, false);
  // A positive level halves the side that many times and a negative one doubles it: with a tile of
  // 256, level 2 gives 64 and level -1 gives 512.
  auto side_of = [&](std::uint64_t v) {
    const std::int32_t l = shapes[v].level;
    return l >= 0 ? tile >> l : tile << (-l);
  };
  auto source = [&](std::uint64_t v) -> std::expected<Place, std::string> {
    if (!place[v]) return std::unexpected("tensor " + std::to_string(v) + " has no buffer");
    return *place[v];
  };
  for (std::uint64_t j = 0; j < ops.size(); ++j) {
    const Op& op = ops[j];
    const std::uint64_t size = side_of(op.input);
    const float alpha = op.leaky.value_or(0.0f);
    switch (op.kind) {
      case Op::Kind::Conv: {
        if (op.cin % 4 != 0 || op.cout % 4 != 0) {
          return std::unexpected(std::string("a convolution whose channel counts are not multiples of 4"));
        }
        // bm follows from bn so that their product stays 4096, as the kernel's 256 invocations
        // need. For 96 output channels bn is 32, bm is 128 and npad is 96; for 48 channels npad is
        // 64.
        const std::uint32_t bk = block_k(op.cin), bn = op.cout % 64 == 0 ? 64 : 32, bm = 4096 / bn;
        const std::uint64_t npad = round_up(op.cout, bn), k = op.k, taps = k * k;
        Layer layer;
        // The columns between cout and npad stay zero. The kernel reads them in whole blocks but
        // drops their results, since it returns for columns at or beyond n.
        layer.weights.assign(taps * op.cin * npad, 0.0f);
        layer.bias.assign(npad, 0.0f);
        for (std::uint64_t co = 0; co < op.cout; ++co) {
          for (std::uint64_t ci = 0; ci < op.cin; ++ci) {
            for (std::uint64_t tap = 0; tap < taps; ++tap) {
              // Reorders from output, input, tap to tap, input, output, so that four neighbouring
              // output channels load as one vec4. With cin 4, k 3 and npad 32, the weight for co
              // 1, ci 2, tap 5 moves from index 59 to (5 * 4 + 2) * 32 + 1 = 705.
              layer.weights[(tap * op.cin + ci) * npad + co] = op.weights[(co * op.cin + ci) * taps + tap];
            }
          }
          layer.bias[co] = op.bias[co];
        }
        const bool final = j == fin;
        // A joined op reads two tensors as if their channels were concatenated: indices below c0
        // come from the input, the rest from the joined value.
        const std::uint64_t c0 = shapes[op.input].channels, c1 = op.joined ? shapes[*op.joined].channels : 0;
        Step st;
        st.layer = out.layers.size();
        auto s0 = source(op.input);
        if (!s0) return std::unexpected(s0.error());
        st.src = *s0;
        if (op.joined) {
          auto s1 = source(*op.joined);
          if (!s1) return std::unexpected(s1.error());
          st.src1 = *s1;
        }
        // The order must match the kernel's reads of P[0] to P[10]. The slope travels as raw float
        // bits because the parameter buffer holds unsigned integers.
        st.params = {u32(size), u32(size), u32(c0), u32(c1), u32(op.cout), u32(npad), u32(k), final ? 2u : 0u,
                     u32(op.cout), op.leaky ? 1u : 0u, std::bit_cast<std::uint32_t>(alpha), 0u};
        st.kernel = Kernel{false, bm, bn, bk};
        // x walks over blocks of pixels and y over blocks of output channels: a 64 by 64 image
        // with bm 64 needs 64 groups in x.
        st.gx = ceil_div(size * size, bm);
        st.gy = u32(npad / bn);
        // The output slot is taken before the inputs are released at the end of the loop body, so
        // a step never writes into a buffer it is reading.
        st.out = final ? Place{Place::Kind::Output, 0}
                       : Place{Place::Kind::Slot, plan::alloc(op.cout * size * size * 4, out.slots, free)};
        place[j + 1] = st.out;
        out.layers.push_back(std::move(layer));
        out.steps.push_back(std::move(st));
        break;
      }
      case Op::Kind::Up: {
        if (op.cin % 4 != 0 || op.cout % 4 != 0) {
          return std::unexpected(std::string("a transposed convolution whose channel counts are not multiples of 4"));
        }
        // The upsampling runs as a 1 by 1 convolution to four times the channels, one group of
        // cout channels for each sub-pixel q; mode 1 then places group q at row q / 2, column q %
        // 2 of the doubled image.
        const std::uint64_t n = 4 * op.cout;
        // Testing cout against 16 is the same as testing n = 4 * cout against 64.
        const std::uint32_t bk = block_k(op.cin), bn = op.cout % 16 == 0 ? 64 : 32, bm = 4096 / bn;
        const std::uint64_t npad = round_up(n, bn);
        Layer layer;
        layer.weights.assign(op.cin * npad, 0.0f);
        layer.bias.assign(npad, 0.0f);
        for (std::uint64_t ci = 0; ci < op.cin; ++ci) {
          for (std::uint64_t co = 0; co < op.cout; ++co) {
            for (std::uint64_t q = 0; q < 4; ++q) {
              // Column q * cout + co is what the kernel takes apart again. With cout 32, q 2 and
              // co 5 this is column 69: the kernel sees cb 68, derives q 2 and channel 4, and its
              // component 1 lands on channel 5.
              layer.weights[ci * npad + q * op.cout + co] = op.weights[(ci * op.cout + co) * 4 + q];
            }
          }
        }
        // The bias is repeated per sub-pixel group, since all four output pixels of a channel
        // share it.
        for (std::uint64_t q = 0; q < 4; ++q) {
          for (std::uint64_t co = 0; co < op.cout; ++co) layer.bias[q * op.cout + co] = op.bias[co];
        }
        Step st;
        st.layer = out.layers.size();
        auto s0 = source(op.input);
        if (!s0) return std::unexpected(s0.error());
        st.src = *s0;
        st.params = {u32(size), u32(size), u32(op.cin), 0u, u32(n), u32(npad), 1u, 1u,
                     u32(op.cout), op.leaky ? 1u : 0u, std::bit_cast<std::uint32_t>(alpha), 0u};
        st.kernel = Kernel{false, bm, bn, bk};
        st.gx = ceil_div(size * size, bm);
        st.gy = u32(npad / bn);
        // Four times the pixels, times four bytes per float.
        st.out = Place{Place::Kind::Slot, plan::alloc(op.cout * 4 * size * size * 4, out.slots, free)};
        place[j + 1] = st.out;
        out.layers.push_back(std::move(layer));
        out.steps.push_back(std::move(st));
        break;
      }
      case Op::Kind::Pool: {
        const std::uint64_t ch = shapes[op.input].channels;
        if (ch % 4 != 0) return std::unexpected(std::string("a max-pool over a channel count that is not a multiple of 4"));
        // Counts vec4s, not floats: size 512 with 64 channels gives 256 * 256 * 16 = 1048576.
        const std::uint64_t total = (size / 2) * (size / 2) * ch / 4;
        Step st;
        auto s0 = source(op.input);
        if (!s0) return std::unexpected(s0.error());
        st.src = *s0;
        st.params = {u32(size), u32(size), u32(ch / 4), u32(total)};
        st.kernel = Kernel{true, 0, 0, 0};
        const std::uint64_t W = (total + 63) / 64;
        // Keeps the x count at 8192 or less and continues in y: 1048576 vec4s need 16384 groups,
        // dispatched as 8192 by 2. A partly filled last row is cut off by the total in the
        // parameters.
        st.gx = u32(std::min<std::uint64_t>(W, 8192));
        st.gy = ceil_div(W, 8192);
        st.out = Place{Place::Kind::Slot, plan::alloc(total * 16, out.slots, free)};
        place[j + 1] = st.out;
        out.steps.push_back(std::move(st));
        break;
      }
      case Op::Kind::Shuffle:
        place[j + 1] = Place{Place::Kind::Output, 0};  // written by the convolution before it
        break;
    }
    // An op may name the same value as both input and joined; the released flag keeps its slot
    // from entering the free list twice, which would give two live tensors one buffer. The input
    // and output places are not slots and are left alone.
    for (const auto v : {std::optional<std::uint64_t>(op.input), op.joined}) {
      if (!v || released[*v] || last[*v] != j || !place[*v] || place[*v]->kind != Place::Kind::Slot) continue;
      released[*v] = true;
      free.push_back(place[*v]->slot);
    }
  }
  // Checked after the loop because alloc can still enlarge a slot while later ops are planned.
  for (const std::uint64_t s : out.slots) {
    if (s > cap) return std::unexpected(std::string("an activation buffer is larger than this GPU allows"));
  }
  for (const Layer& l : out.layers) {
    if (l.weights.size() * 4 > cap) return std::unexpected(std::string("a weight buffer is larger than this GPU allows"));
  }
  return out;
}

// ---- the runner

using BufPtr = std::shared_ptr<vk::Device::Buffer>;

// Everything the runs have in common, read but not changed once runner has built it. Pipelines are
// keyed by (bm, bn, bk), and weights and biases are indexed by a step's layer.
struct NetRunner::Shared {
  Layout layout;
  std::shared_ptr<const Dev> dev;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::shared_ptr<vk::Device::Pipeline>> conv;
  std::shared_ptr<vk::Device::Pipeline> pool;
  std::vector<BufPtr> weights, biases;
  BufPtr dummy;
  std::uint64_t input_channels = 0, tile = 0;

  std::expected<std::unique_ptr<Workspace>, std::string> workspace() const;
};

// The buffers one tile writes to. A run owns a workspace exclusively from taking it until it
// returns or drops it.
struct NetRunner::Workspace {
  std::vector<BufPtr> slots;
  BufPtr input, output;
};

namespace {

std::expected<BufPtr, std::string> filled(vk::Device& d, const std::vector<float>& v) {
  auto b = d.make_buffer(v.size() * 4);
  if (!b) return std::unexpected(b.error());
  if (!v.empty()) std::memcpy((*b)->data, v.data(), v.size() * 4);
  return *b;
}

}  // namespace

std::expected<std::unique_ptr<NetRunner::Workspace>, std::string> NetRunner::Shared::workspace() const {
  auto ws = std::make_unique<Workspace>();
  vk::Device& d = *dev->device;
  // Buffers are added in slot order, so a Place's slot number indexes ws->slots directly. The
  // minimum of 16 bytes avoids a zero-sized buffer.
  for (const std::uint64_t s : layout.slots) {
    auto b = d.make_buffer(std::max<std::uint64_t>(s, 16));
    if (!b) return std::unexpected(b.error());
    ws->slots.push_back(*b);
  }
  auto in = d.make_buffer(std::max<std::uint64_t>(layout.in_len * 4, 16));
  if (!in) return std::unexpected(in.error());
  auto out = d.make_buffer(std::max<std::uint64_t>(layout.out_len * 4, 16));
  if (!out) return std::unexpected(out.error());
  ws->input = *in;
  ws->output = *out;
  return ws;
}

NetRunner::NetRunner(std::unique_ptr<Shared> shared, std::unique_ptr<Workspace> first) : shared_(std::move(shared)) {
  pool_.push_back(std::move(first));
  // count_ covers idle workspaces and those in use, so the one passed in is already counted.
  count_ = 1;
}
// Defined here, where Shared and Workspace are complete types, as deleting them through unique_ptr
// requires.
NetRunner::~NetRunner() = default;

std::string NetRunner::adapter() const { return shared_->dev->adapter + " (" + shared_->dev->backend + ")"; }
const Layout& NetRunner::layout() const { return shared_->layout; }
std::size_t NetRunner::workspaces() const {
  std::lock_guard lock(count_mutex_);
  return count_;
}

std::expected<std::unique_ptr<NetRunner>, std::string> runner(const denoise::net::Net& net, std::uint64_t tile) {
  auto work = exit::enter();
  if (!work) return std::unexpected(std::string(kClosing));
  auto d = dev();
  if (!d) return std::unexpected(d.error());
  // Whatever the device reports, a planned buffer may not exceed 2 GiB.
  const std::uint64_t cap = std::min<std::uint64_t>((*d)->max_buffer, 1ull << 31);
  auto layout = plan::layout(net, tile, cap);
  if (!layout) return std::unexpected(layout.error());
  auto shared = std::make_unique<NetRunner::Shared>();
  shared->dev = *d;
  shared->input_channels = net.input_channels();
  shared->tile = tile;
  vk::Device& device = *(*d)->device;
  // Collects the setup steps in one lambda so that any failure among them gets the adapter's name
  // added in one place below.
  auto set_up = [&]() -> std::expected<std::unique_ptr<NetRunner::Workspace>, std::string> {
    {
      const backend::Armed armed = backend::with_marker("denoise kernel compilation");
      for (const Step& st : layout->steps) {
        if (st.kernel.pool) continue;
        const auto key = std::tuple{st.kernel.bm, st.kernel.bn, st.kernel.bk};
        // Steps with equal block sizes share a pipeline, since the source depends on nothing else;
        // image size, channels and mode arrive as parameters.
        if (shared->conv.contains(key)) continue;
        auto spirv = vk::compile_glsl(kernel_source(st.kernel));
        if (!spirv) return std::unexpected(spirv.error());
        // Five buffers besides the parameters, in the kernel's binding order 1 to 5; the pool
        // kernel has two. The lists built in run must keep the same count and order.
        auto pipe = device.pipeline(*spirv, 5);
        if (!pipe) return std::unexpected(pipe.error());
        shared->conv.emplace(key, *pipe);
      }
      auto spirv = vk::compile_glsl(kernel_source(Kernel{true, 0, 0, 0}));
      if (!spirv) return std::unexpected(spirv.error());
      auto pipe = device.pipeline(*spirv, 2);
      if (!pipe) return std::unexpected(pipe.error());
      shared->pool = *pipe;
    }
    for (const Layer& l : layout->layers) {
      auto w = filled(device, l.weights);
      if (!w) return std::unexpected(w.error());
      auto b = filled(device, l.bias);
      if (!b) return std::unexpected(b.error());
      shared->weights.push_back(*w);
      shared->biases.push_back(*b);
    }
    // The convolution kernel declares a second source even for steps without a joined value; this
    // buffer fills that binding, and with c1 = 0 the kernel does not read it.
    auto dummy = device.make_buffer(16);
    if (!dummy) return std::unexpected(dummy.error());
    shared->dummy = *dummy;
    // Moved only after the loops above have read it, and before workspace(), which sizes its
    // buffers from shared->layout.
    shared->layout = std::move(*layout);
    return shared->workspace();
  };
  auto first = set_up();
  if (!first) {
    return std::unexpected((*d)->adapter + ": the denoise kernels could not be set up (" + first.error() + ")");
  }
  return std::make_unique<NetRunner>(std::move(shared), std::move(*first));
}

// Takes one planar tile of in_len floats and returns the planar output. Concurrent callers are
// allowed: each works in its own workspace, at most two exist, and further callers wait.
std::expected<std::vector<float>, Error> NetRunner::run(std::span<const float> tile) const {
  if (auto why = broken_reason()) return std::unexpected(Error::could_not_run("the GPU is not used any more: " + *why));
  const Shared& sh = *shared_;
  const Layout& lay = sh.layout;
  if (tile.size() != lay.in_len) return std::unexpected(Error::plain("the tile is not the size the model wants"));
  auto work = exit::enter();
  if (!work) return std::unexpected(Error::could_not_run(kClosing));
  // A workspace: an idle one, a new one while fewer than two exist, else wait.
  std::unique_ptr<Workspace> ws;
  {
    std::unique_lock lock(pool_mutex_);
    while (!ws) {
      if (!pool_.empty()) {
        ws = std::move(pool_.back());
        pool_.pop_back();
        break;
      }
      bool make = false;
      {
        // The place is reserved before the buffers exist, so two threads cannot both conclude
        // there is room for one more. The pool lock is then dropped, and other runs can return
        // workspaces during the allocation.
        std::lock_guard count_lock(count_mutex_);
        if (count_ < 2) {
          ++count_;
          make = true;
        }
      }
      if (!make) {
        // The loop looks at the pool and the count again after waking, as a wakeup alone does not
        // promise an idle workspace.
        returned_.wait(lock);
        continue;
      }
      lock.unlock();
      auto made = sh.workspace();
      if (!made) {
        {
          std::lock_guard count_lock(count_mutex_);
          // Gives the reserved place back; otherwise failed allocations would use up the limit of
          // two.
          if (count_ > 0) --count_;
        }
        returned_.notify_all();
        return std::unexpected(Error::could_not_run("the GPU could not make room for another tile: " + made.error()));
      }
      ws = std::move(*made);
    }
  }
  // Drops the workspace instead of returning it to the pool and lowers the count, so a later run
  // can build a fresh one.
  auto give_up = [&] {
    ws.reset();
    {
      std::lock_guard count_lock(count_mutex_);
      if (count_ > 0) --count_;
    }
    returned_.notify_all();
  };
  try {
    // Planar to pixel-major.
    const std::uint64_t ch = sh.input_channels, n = sh.tile * sh.tile;
    auto* in = static_cast<float*>(ws->input->data);
    for (std::uint64_t c = 0; c < ch; ++c) {
      // With 4 channels and 4096 pixels, channel 2 of pixel 10 moves from index 8202 to 42, which
      // puts a pixel's channels side by side as the kernels read them.
      for (std::uint64_t p = 0; p < n; ++p) in[p * ch + c] = tile[c * n + p];
    }
    auto buffer_of = [&](const Place& pl) -> const vk::Device::Buffer* {
      switch (pl.kind) {
        case Place::Kind::Input: return ws->input.get();
        case Place::Kind::Output: return ws->output.get();
        case Place::Kind::Slot: break;
      }
      // at() throws on a bad slot number, which the handler at the end turns into an error.
      return ws->slots.at(pl.slot).get();
    };
    std::optional<std::string> failed;
    std::vector<vk::Device::Dispatch> batch;
    for (const Step& st : lay.steps) {
      vk::Device::Dispatch d;
      d.params = st.params;
      d.groups = st.gx;
      d.groups_y = st.gy;
      if (st.kernel.pool) {
        d.pipeline = sh.pool.get();
        d.buffers = {buffer_of(st.src), buffer_of(st.out)};
      } else {
        const auto it = sh.conv.find(std::tuple{st.kernel.bm, st.kernel.bn, st.kernel.bk});
        if (it == sh.conv.end()) {
          give_up();
          return std::unexpected(Error::could_not_run("a kernel is missing"));
        }
        d.pipeline = it->second.get();
        // Same order as bindings 1 to 5 of the convolution kernel: first source, second source,
        // weights, bias, destination.
        d.buffers = {buffer_of(st.src), st.src1 ? buffer_of(*st.src1) : sh.dummy.get(), sh.weights.at(*st.layer).get(),
                     sh.biases.at(*st.layer).get(), buffer_of(st.out)};
      }
      batch.push_back(std::move(d));
    }
    // All steps of the tile in one submission.
    if (t_fault != testing::Fault::None) {
      failed = fault_text(t_fault);
      t_fault = testing::Fault::None;
    } else if (auto ran = sh.dev->device->dispatch_all(batch); !ran) {
      failed = ran.error();
    }
    if (failed) {
      const std::string& e = *failed;
      give_up();
      // Running out of memory does not mark the device broken, so later tiles may still try. The
      // other failures below do. Each substr length equals the length of the prefix tested, here
      // 22.
      if (e.starts_with("out of device memory: ")) {
        return std::unexpected(Error::could_not_run("the GPU ran out of memory: " + e.substr(22)));
      }
      if (e.starts_with("readback failed: ")) {
        mark_broken("the GPU did not finish a tile: " + e.substr(17));
        return std::unexpected(Error::could_not_run("the GPU did not finish: " + e.substr(17)));
      }
      std::string detail = e.starts_with("device error: ") ? e.substr(14) : e;
      if (e.starts_with("device lost: ")) {
        base::log::error(kTarget, "gpu (denoise): device lost (Unknown): " + e.substr(13));
        // Set before the general call below; as the first reason is kept, broken_reason reports
        // the lost device rather than the generic device error.
        mark_broken("device lost (Unknown): " + e.substr(13));
      }
      mark_broken("device error: " + detail);
      return std::unexpected(Error::could_not_run("the GPU reported an error: " + detail));
    }
    std::vector<float> out(lay.out_len);
    // No reordering is needed on the way out, because the final convolution already writes
    // separate planes.
    if (!out.empty()) std::memcpy(out.data(), ws->output->data, out.size() * 4);
    {
      std::lock_guard lock(pool_mutex_);
      pool_.push_back(std::move(ws));
    }
    returned_.notify_all();
    return out;
  } catch (const std::exception&) {
    // A programming error inside the tile (a panic, an index out of range).
    mark_broken("a denoise tile panicked");
    give_up();
    return std::unexpected(Error::could_not_run("the GPU runner gave up"));
  }
}

namespace testing {
void inject(Fault fault) { t_fault = fault; }
// Clears only the broken state. The device cell stays settled, so dev() goes back to returning the
// same device or the same creation error.
void heal() {
  Health& h = health();
  std::lock_guard lock(h.mutex);
  h.why.reset();
  h.broken.store(false);
}
}  // namespace testing

}  // namespace gpu::nn
