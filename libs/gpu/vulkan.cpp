/*
 * Opens a Vulkan device and runs compute kernels on it. Kernel source is completed by assemble(),
 * compiled to SPIR-V by compile_glsl(), turned into a pipeline and dispatched over storage
 * buffers, with the parameter words at binding 0 and the data from binding 1 on. Device::make
 * picks the adapter and fills an Impl, which the device shares with its buffers and pipelines so
 * that the Vulkan handles outlive them all. Submissions take the Impl's mutex and wait on a fence,
 * so results can be read from mapped memory once a call has succeeded. Failed calls come back as
 * text; a wrong binding count panics.
 */
#include "gpu/vulkan.hpp"

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "gpu/backend.hpp"
#include "gpu/params.hpp"

namespace gpu::vk {
namespace {

constexpr std::string_view kTarget = "gpu";

// Gives the bare number, for instance "VkResult -4" for VK_ERROR_DEVICE_LOST.
std::string code_text(VkResult r) { return "VkResult " + std::to_string(static_cast<int>(r)); }

// call_failed: the text of a failed device call, by what the result says:
// "out of device memory: …", "device lost: …" or "device error: …".
std::unexpected<std::string> call_failed(std::string_view what, VkResult r) {
  // For example, "descriptor pool" with VK_ERROR_OUT_OF_DEVICE_MEMORY becomes "out of device
  // memory: descriptor pool (VkResult -2)".
  const std::string detail = std::string(what) + " (" + code_text(r) + ")";
  // Exhausted host memory gets the same prefix as exhausted device memory, so a caller that goes
  // by the text treats both alike.
  if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY) {
    return std::unexpected("out of device memory: " + detail);
  }
  if (r == VK_ERROR_DEVICE_LOST) return std::unexpected("device lost: " + detail);
  return std::unexpected("device error: " + detail);
}

// Scope guard: runs its function when it goes.
class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  // Not copyable, since a copy would run the function a second time.
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> f_;
};

// The lowest number wins. Unknown types come before a CPU adapter, so a software adapter is picked
// only when nothing else has a compute queue.
int rank(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return 4;
    default:
      return 3;
  }
}

}  // namespace

bool software_allowed() {
  const char* v = std::getenv("OMBREVALIS_GPU_ALLOW_SOFTWARE");
  // Exactly "1" allows it; "true" or " 1" do not.
  return v != nullptr && std::string_view(v) == "1";
}

// Tells whether a Vulkan driver seems to be installed, by looking for a .json manifest in the
// usual folders. A non-empty override variable counts as a yes without its files being looked up.
bool driver_manifests() {
  for (const char* name : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  std::vector<std::filesystem::path> roots{"/etc", "/usr/local/share", "/usr/share"};
  for (const char* list : {"XDG_CONFIG_DIRS", "XDG_DATA_DIRS"}) {
    const char* v = std::getenv(list);
    // Splits a colon-separated list and skips empty entries: "/a::/b" adds "/a", meets the second
    // colon at position 0, and then adds "/b".
    for (std::string_view rest = v ? v : ""; !rest.empty();) {
      const std::size_t colon = rest.find(':');
      if (colon != 0) roots.emplace_back(std::string(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    roots.push_back(std::filesystem::path(home) / ".local/share");
  // With an error code, a folder that is missing or unreadable ends its own loop instead of
  // throwing.
  std::error_code ec;
  for (const auto& root : roots) {
    for (std::filesystem::directory_iterator it(root / "vulkan/icd.d", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".json") return true;
    // One bad folder must not count against the next.
    ec.clear();
  }
  return false;
}

// Looks for device files that a graphics card's driver creates. Elsewhere than on Linux the answer
// is always true, so the early exit in Device::make does not apply there.
bool gpu_device_nodes(const std::filesystem::path& dev) {
#if defined(__linux__)
  std::error_code ec;
  for (const char* node : {"nvidiactl", "nvidia0", "dxg"})
    if (std::filesystem::exists(dev / node, ec)) return true;
  // A missing dri folder sets `ec`, which skips the loop and leads to false.
  for (std::filesystem::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") || name.starts_with("card")) return true;
  }
  return false;
#else
  (void)dev;
  return true;
#endif
}

// Gives the SPIR-V words, or the compiler's own log as the error. The source must be complete, as
// assemble() makes it.
std::expected<std::vector<std::uint32_t>, std::string> compile_glsl(std::string_view source) {
  static std::once_flag once;
  // glslang needs its process-wide set-up before first use; the once flag lets several threads
  // compile without doing it twice.
  std::call_once(once, [] { glslang_initialize_process(); });
  // A string_view need not end in a zero byte, but `code` is read as a C string. The copy also has
  // to live as long as `input` is in use.
  const std::string text(source);
  glslang_input_t input{};
  input.language = GLSLANG_SOURCE_GLSL;
  input.stage = GLSLANG_STAGE_COMPUTE;
  input.client = GLSLANG_CLIENT_VULKAN;
  // The client version matches the Vulkan 1.1 that Device::make asks for, and SPIR-V 1.3 is the
  // newest that version accepts in core.
  input.client_version = GLSLANG_TARGET_VULKAN_1_1;
  input.target_language = GLSLANG_TARGET_SPV;
  input.target_language_version = GLSLANG_TARGET_SPV_1_3;
  input.code = text.c_str();
  input.default_version = 450;
  input.default_profile = GLSLANG_NO_PROFILE;
  input.messages = GLSLANG_MSG_DEFAULT_BIT;
  input.resource = glslang_default_resource();
  glslang_shader_t* shader = glslang_shader_create(&input);
  if (shader == nullptr) return std::unexpected(std::string("the kernel compiler could not start"));
  Defer free_shader([&] { glslang_shader_delete(shader); });
  if (!glslang_shader_preprocess(shader, &input) || !glslang_shader_parse(shader, &input)) {
    return std::unexpected(std::string(glslang_shader_get_info_log(shader)));
  }
  glslang_program_t* program = glslang_program_create();
  // Guards run in reverse order, so the program is deleted before the shader that was added to it.
  Defer free_program([&] { glslang_program_delete(program); });
  glslang_program_add_shader(program, shader);
  if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
    return std::unexpected(std::string(glslang_program_get_info_log(program)));
  }
  glslang_program_SPIRV_generate(program, GLSLANG_STAGE_COMPUTE);
  // The size is counted in 32-bit words, not bytes.
  std::vector<std::uint32_t> words(glslang_program_SPIRV_get_size(program));
  glslang_program_SPIRV_get(program, words.data());
  return words;
}

// Puts the fixed header in front of a kernel's body. Bindings {"src", "u:lut"} become block B1
// with `float src[]` at binding 1 and B2 with `uint lut[]` at binding 2. The order of the names
// must therefore be the order of the buffers at dispatch. One work group covers 64 invocations
// along x.
std::string assemble(const std::vector<std::string>& bindings, std::string_view source) {
  std::string out = "#version 450\nlayout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;\n";
  out += params::prelude();
  out += "layout(std430, set = 0, binding = 0) readonly buffer PBlock { uint P[]; };\n";
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    // "u:name" is an array of unsigned integers (tables), else of floats.
    const bool words = bindings[i].starts_with("u:");
    out += "layout(std430, set = 0, binding = " + std::to_string(i + 1) + ") buffer B" + std::to_string(i + 1) +
           (words ? " { uint " + bindings[i].substr(2) : " { float " + bindings[i]) + "[]; };\n";
  }
  // Parameters are unsigned words, so a float has to be stored by its bit pattern; pf turns the
  // bits back.
  out += "float pf(uint i) { return uintBitsToFloat(P[i]); }\n";
  out += source;
  return out;
}

// Shared by the Device and by the buffers and pipelines it makes, so the Vulkan device is
// destroyed only when the last of them is gone.
struct Device::Impl {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  // UINT32_MAX stands for "no suitable memory type found".
  std::uint32_t host_memory = UINT32_MAX;
  std::mutex mutex;  // one submission at a time on the queue
  ~Impl() {
    if (device != VK_NULL_HANDLE) {
      // Vulkan wants no work pending when a device is destroyed, and the device has to go before
      // its instance.
      vkDeviceWaitIdle(device);
      vkDestroyDevice(device, nullptr);
    }
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
  }
};

std::expected<std::unique_ptr<Device>, std::string> Device::create(bool allow_software) {
  return make(allow_software, std::nullopt, false);
}

// Differs from create() in three ways: it may pick the adapter by name, it needs 6 storage buffers
// instead of 10 but also checks work-group limits, and it ignores the OMBREVALIS_GPU_LIMITS
// variable.
std::expected<std::unique_ptr<Device>, std::string> Device::create_for_denoise(const Wants& wants) {
  return make(wants.allow_software, wants.name_like, true);
}

namespace {

// compute_family: the adapter's first queue family that can run compute
// work, if any.
std::optional<std::uint32_t> compute_family(VkPhysicalDevice p) {
  std::uint32_t nf = 0;
  // Called twice, as is usual in Vulkan: first for the count, then to fill the array of that size.
  vkGetPhysicalDeviceQueueFamilyProperties(p, &nf, nullptr);
  std::vector<VkQueueFamilyProperties> fams(nf);
  vkGetPhysicalDeviceQueueFamilyProperties(p, &nf, fams.data());
  for (std::uint32_t f = 0; f < nf; ++f) {
    if ((fams[f].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) return f;
  }
  return std::nullopt;
}

}  // namespace

// Goes from instance to adapter to device and gives up with a text at the first thing missing. The
// handles are stored in the Impl as they are made, so on an early return `d` releases whatever
// exists by then.
std::expected<std::unique_ptr<Device>, std::string> Device::make(bool allow_software,
                                                                  const std::optional<std::string>& name_like,
                                                                  bool denoise) {
  const std::string backends = backend::Backends{backend::Backends::vulkan}.text();
  std::unique_ptr<Device> d(new Device());
  d->impl_ = std::make_shared<Impl>();
  Impl& m = *d->impl_;
  // Without a graphics card, installed drivers can only offer software
  // adapters (without drivers the instance below fails at once, as ever).
  if (!allow_software && !name_like && !gpu_device_nodes() && driver_manifests()) {
    base::log::info(kTarget, "gpu: no graphics card, only software adapters: using the CPU pipeline");
    return std::unexpected(std::string(kNoCardText));
  }
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "ombrevalis";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  if (VkResult r = vkCreateInstance(&ici, nullptr, &m.instance); r != VK_SUCCESS) {
    // Put back to null so that ~Impl does not destroy a handle that was never made.
    m.instance = VK_NULL_HANDLE;
    return std::unexpected("no GPU adapter among " + backends + " (" + code_text(r) + ")");
  }
  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(m.instance, &count, nullptr);
  std::vector<VkPhysicalDevice> all(count);
  if (count > 0) vkEnumeratePhysicalDevices(m.instance, &count, all.data());
  // The best adapter with a compute queue.
  int best_rank = 99;
  VkPhysicalDeviceProperties best_props{};
  for (VkPhysicalDevice p : all) {
    const std::optional<std::uint32_t> f = compute_family(p);
    // An adapter without a compute queue cannot run the kernels, however good its rank.
    if (!f) continue;
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(p, &props);
    // Strictly less, so among equals the first in the driver's order stays: with two discrete
    // cards, the first one listed.
    if (rank(props.deviceType) < best_rank) {
      best_rank = rank(props.deviceType);
      m.physical = p;
      m.family = *f;
      best_props = props;
    }
  }
  // A wanted name replaces the choice made above entirely; if nothing matches there is no return
  // to the best-ranked adapter.
  if (name_like) {
    // The first adapter, in the driver's order, whose name contains the text.
    m.physical = VK_NULL_HANDLE;
    std::string found;
    for (VkPhysicalDevice p : all) {
      VkPhysicalDeviceProperties props{};
      vkGetPhysicalDeviceProperties(p, &props);
      std::string lower = props.deviceName;
      // Added before lower-casing, so the error text shows the names as the driver spells them.
      // The loop runs on after a match.
      found += (found.empty() ? "" : ", ") + lower;
      // Just the adapter's name is lower-cased, so `name_like` has to come in lower case already.
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // CPU adapters are passed over here even when software is allowed.
      if (m.physical != VK_NULL_HANDLE || props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ||
          lower.find(*name_like) == std::string::npos) {
        continue;
      }
      // A matching adapter without a compute queue is skipped and the search goes on to the next
      // match.
      if (const std::optional<std::uint32_t> f = compute_family(p)) {
        m.physical = p;
        m.family = *f;
        best_props = props;
      }
    }
    if (m.physical == VK_NULL_HANDLE) {
      return std::unexpected("no GPU adapter named like `" + *name_like + "` (found: " + found + ")");
    }
  }
  if (m.physical == VK_NULL_HANDLE) {
    return std::unexpected("no GPU adapter among " + backends + " (no Vulkan device with compute)");
  }
  AdapterInfo& info = d->info_;
  info.name = best_props.deviceName;
  info.software = best_props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  // Reached when the software adapter was the best on offer; the error text differs for denoising,
  // which also writes no log line.
  if (info.software && !allow_software) {
    if (denoise) return std::unexpected("software adapter (" + info.name + ") skipped: the CPU is faster");
    base::log::info(kTarget, "gpu: only a software adapter (" + info.name + "), using the CPU pipeline");
    return std::unexpected("software adapter (" + info.name + ") skipped: the CPU pipeline is faster");
  }
  info.storage_buffers_per_stage = best_props.limits.maxPerStageDescriptorStorageBuffers;
  if (denoise) {
    const VkPhysicalDeviceLimits& l = best_props.limits;
    // A pipeline always has one binding for the parameters besides its data, so 6 storage buffers
    // leave room for five data bindings. The other two limits admit a work group of 256 along x.
    if (info.storage_buffers_per_stage < 6 || l.maxComputeWorkGroupInvocations < 256 ||
        l.maxComputeWorkGroupSize[0] < 256) {
      return std::unexpected(info.name + " is too limited for the denoise kernels");
    }
    if (l.maxComputeSharedMemorySize < 16384) {
      return std::unexpected(info.name + " has too little workgroup memory for the denoise kernels");
    }
  } else if (info.storage_buffers_per_stage < 10) {
    base::log::info(kTarget, "gpu: " + info.name + " has too few storage buffers per stage");
    return std::unexpected(info.name + " has too few storage buffers per shader stage (" +
                           std::to_string(info.storage_buffers_per_stage) + " < 10)");
  }
  // The largest single allocation is not among the ordinary limits; it is reported through this
  // structure, chained to the second properties query.
  VkPhysicalDeviceMaintenance3Properties m3{};
  m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
  VkPhysicalDeviceProperties2 p2{};
  p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  p2.pNext = &m3;
  vkGetPhysicalDeviceProperties2(m.physical, &p2);
  const char* caps = denoise ? nullptr : std::getenv("OMBREVALIS_GPU_LIMITS");
  // A buffer is bounded both by the range a shader can bind and by the size of one allocation, so
  // both go into the limits.
  info.limits = ctx::capped_limits(ctx::Limits{best_props.limits.maxStorageBufferRange, m3.maxMemoryAllocationSize},
                              caps ? std::optional<std::string>(caps) : std::nullopt);
  VkPhysicalDeviceMemoryProperties mem{};
  vkGetPhysicalDeviceMemoryProperties(m.physical, &mem);
  // Host-visible memory can be mapped, and host-coherent memory needs no flush or invalidate
  // calls. The copies in and out of the buffers below rely on both.
  const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // The first matching type is taken and used for the memory of every buffer made here.
  for (std::uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
    if ((mem.memoryTypes[i].propertyFlags & want) == want) {
      m.host_memory = i;
      break;
    }
  }
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = m.family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  if (VkResult r = vkCreateDevice(m.physical, &dci, nullptr, &m.device); r != VK_SUCCESS) {
    // As with the instance, a failed creation must not leave a handle for ~Impl to destroy.
    m.device = VK_NULL_HANDLE;
    return std::unexpected(info.name + ": device creation failed (" + code_text(r) + ")");
  }
  // The device exists by now; returning drops `d`, and ~Impl takes it down again.
  if (m.host_memory == UINT32_MAX) {
    return std::unexpected(info.name + ": device creation failed (no host-visible memory)");
  }
  // Index 0, because a single queue was asked for.
  vkGetDeviceQueue(m.device, m.family, 0, &m.queue);
  if (!denoise) {
    base::log::info(kTarget, "gpu: " + info.name + " (Vulkan), buffers \u2264 " +
                                 std::to_string(info.limits.max_buffer() >> 20) + " MiB");
  }
  return d;
}

Device::~Device() = default;

// A compiled kernel with its layouts. Holding a share of the Impl keeps the VkDevice valid for the
// destructor, even when the Device object is already gone.
struct Device::Pipeline {
  std::shared_ptr<Impl> owner;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkShaderModule module = VK_NULL_HANDLE;
  VkPipeline pipe = VK_NULL_HANDLE;
  // Counts the data buffers; the parameter block at binding 0 comes on top.
  std::size_t bindings = 0;
  ~Pipeline() {
    if (!owner) return;
    VkDevice dev = owner->device;
    // Null handles are skipped, so a pipeline whose creation stopped half-way is released by the
    // same code.
    if (pipe != VK_NULL_HANDLE) vkDestroyPipeline(dev, pipe, nullptr);
    if (module != VK_NULL_HANDLE) vkDestroyShaderModule(dev, module, nullptr);
    if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(dev, layout, nullptr);
    if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(dev, set_layout, nullptr);
  }
};

namespace {

// One kernel dispatch of a batch: the kernel, its buffers from binding 0
// on, its work-group counts.
struct Recorded {
  // Neither the kernel nor the buffers are owned, so the caller has to keep them alive until the
  // batch has finished.
  const Device::Pipeline* kernel = nullptr;
  std::vector<VkBuffer> buffers;
  std::uint32_t groups = 1, groups_y = 1;
};

// Records the dispatches in order into one command buffer, each one's
// writes visible to the next and the last one's to the host, submits it
// and waits. What it makes is released by `cleanup`, after the caller is done.
std::expected<void, std::string> dispatch_batch(VkDevice dev, VkQueue queue, std::uint32_t family,
                                                const std::vector<Recorded>& batch,
                                                std::vector<std::function<void()>>& cleanup) {
  auto fail = [](const char* what, VkResult r) { return call_failed(what, r); };
  // The pool is sized to fit: dispatches with 3 and 4 buffers need 7 descriptors in 2 sets. The
  // minimum of 1 is there for an empty batch, since Vulkan rejects zero sizes.
  std::uint32_t total = 0;
  for (const Recorded& d : batch) total += static_cast<std::uint32_t>(d.buffers.size());
  VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, std::max<std::uint32_t>(total, 1)};
  VkDescriptorPoolCreateInfo dpci{};
  dpci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  dpci.maxSets = std::max<std::uint32_t>(static_cast<std::uint32_t>(batch.size()), 1);
  dpci.poolSizeCount = 1;
  dpci.pPoolSizes = &ps;
  VkDescriptorPool dp = VK_NULL_HANDLE;
  if (VkResult r = vkCreateDescriptorPool(dev, &dpci, nullptr, &dp); r != VK_SUCCESS) return fail("descriptor pool", r);
  // Registered right after creation, so that an error further down still releases it. The
  // descriptor sets go with their pool.
  cleanup.push_back([dev, dp] { vkDestroyDescriptorPool(dev, dp, nullptr); });
  std::vector<VkDescriptorSet> sets(batch.size(), VK_NULL_HANDLE);
  for (std::size_t s = 0; s < batch.size(); ++s) {
    const Recorded& d = batch[s];
    VkDescriptorSetAllocateInfo dsai{};
    dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dsai.descriptorPool = dp;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &d.kernel->set_layout;
    if (VkResult r = vkAllocateDescriptorSets(dev, &dsai, &sets[s]); r != VK_SUCCESS) return fail("descriptor set", r);
    const auto n = static_cast<std::uint32_t>(d.buffers.size());
    // Given its full size in advance, because the writes keep pointers into it and growing it
    // would move the elements.
    std::vector<VkDescriptorBufferInfo> dbi(n);
    std::vector<VkWriteDescriptorSet> writes(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      dbi[i] = {d.buffers[i], 0, VK_WHOLE_SIZE};
      writes[i] = VkWriteDescriptorSet{};
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = sets[s];
      // A buffer's place in the list is its binding number, which is why the parameter words must
      // come first.
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &dbi[i];
    }
    vkUpdateDescriptorSets(dev, n, writes.data(), 0, nullptr);
  }
  VkCommandPoolCreateInfo cpi{};
  cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  cpi.queueFamilyIndex = family;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (VkResult r = vkCreateCommandPool(dev, &cpi, nullptr, &pool); r != VK_SUCCESS) return fail("command pool", r);
  // Destroying the pool also frees the command buffer allocated from it.
  cleanup.push_back([dev, pool] { vkDestroyCommandPool(dev, pool, nullptr); });
  VkCommandBufferAllocateInfo cbai{};
  cbai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cbai.commandPool = pool;
  cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cbai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  if (VkResult r = vkAllocateCommandBuffers(dev, &cbai, &cb); r != VK_SUCCESS) return fail("command buffer", r);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &begin);
  for (std::size_t s = 0; s < batch.size(); ++s) {
    const Recorded& d = batch[s];
    // Without this barrier a dispatch could start before the previous one's writes are visible,
    // and the batch's order would mean nothing. Nothing in the command buffer comes before the
    // first one.
    if (s > 0) {
      VkMemoryBarrier between{};
      between.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
      between.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
      between.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                           &between, 0, nullptr, 0, nullptr);
    }
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, d.kernel->pipe);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, d.kernel->layout, 0, 1, &sets[s], 0, nullptr);
    // A count of zero is raised to 1, so at least one work group runs; z is always 1.
    vkCmdDispatch(cb, std::max<std::uint32_t>(d.groups, 1), std::max<std::uint32_t>(d.groups_y, 1), 1);
  }
  // The fence alone does not make shader writes visible to the host, even in coherent memory; this
  // barrier does, for the copies made after the wait.
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                       0, nullptr);
  if (VkResult r = vkEndCommandBuffer(cb); r != VK_SUCCESS) return fail("recording", r);
  VkFenceCreateInfo fci{};
  fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence = VK_NULL_HANDLE;
  if (VkResult r = vkCreateFence(dev, &fci, nullptr, &fence); r != VK_SUCCESS) return fail("fence", r);
  cleanup.push_back([dev, fence] { vkDestroyFence(dev, fence, nullptr); });
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  // Vulkan does not synchronise a queue by itself, so the caller must hold the Impl's mutex. What
  // the host wrote into coherent memory before this call is visible to the device without a
  // barrier.
  if (VkResult r = vkQueueSubmit(queue, 1, &si, fence); r != VK_SUCCESS) return fail("submission", r);
  // The device gets 60 seconds for its work.
  if (VkResult r = vkWaitForFences(dev, 1, &fence, VK_TRUE, 60ull * 1000 * 1000 * 1000); r != VK_SUCCESS) {
    // On a time-out the objects are still in use by the device, and the caller's clean-up would
    // destroy them. Waiting for idle first prevents that, so the call can last longer than 60
    // seconds.
    if (r != VK_TIMEOUT) return fail("wait", r);
    vkDeviceWaitIdle(dev);
    return std::unexpected(std::string("readback failed: the device did not finish within 60 s"));
  }
  return {};
}

std::expected<void, std::string> dispatch_once(VkDevice dev, VkQueue queue, std::uint32_t family,
                                               const Device::Pipeline& kernel, const std::vector<VkBuffer>& buffers,
                                               std::uint32_t groups, std::uint32_t groups_y,
                                               std::vector<std::function<void()>>& cleanup) {
  // A batch of one, so single and batched dispatches share the same recording and waiting.
  return dispatch_batch(dev, queue, family, {Recorded{&kernel, buffers, groups, groups_y}}, cleanup);
}

}  // namespace

// Runs a kernel once, start to finish: makes buffers, copies `data` in, builds the pipeline,
// dispatches, and copies the results back into the same vectors. On an error the vectors keep
// their old contents. The pipeline is built anew on each call; a kernel used often is better kept
// through pipeline() and dispatch().
std::expected<void, std::string> Device::run(const std::vector<std::uint32_t>& spirv,
                                             const std::vector<std::uint32_t>& params,
                                             std::vector<std::vector<float>>& data, std::uint32_t groups,
                                             std::uint32_t groups_y) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  VkDevice dev = m.device;
  std::shared_ptr<Pipeline> kernel;  // outlives what is released below
  std::vector<std::function<void()>> cleanup;
  // Releases in reverse order of creation. It is declared after `lock` and `kernel`, so it runs
  // while the mutex is still held and before the pipeline goes.
  Defer release([&] {
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) (*it)();
  });
  auto fail = [&](const char* what, VkResult r) {
    return call_failed(what, r);
  };
  // Host-visible buffers: the parameter words, then the data bindings.
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize bytes = 0;
  };
  std::vector<Buffer> bufs(data.size() + 1);
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    Buffer& b = bufs[i];
    // Parameter words and floats both take 4 bytes.
    const std::size_t bytes = i == 0 ? params.size() * 4 : data[i - 1].size() * 4;
    // Vulkan does not allow a buffer of size 0, and an empty vector still needs something at its
    // binding. Three floats are 12 bytes and get 16; a hundred are 400 and stay 400.
    b.bytes = std::max<VkDeviceSize>(bytes, 16);
    if (b.bytes > info_.limits.max_buffer()) return std::unexpected(std::string("a buffer exceeds the device's limit"));
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = b.bytes;
    bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (VkResult r = vkCreateBuffer(dev, &bci, nullptr, &b.buffer); r != VK_SUCCESS) return fail("buffer", r);
    // The handle is captured by value, so the clean-up does not depend on `bufs`, which is gone
    // before it runs.
    cleanup.push_back([dev, buf = b.buffer] { vkDestroyBuffer(dev, buf, nullptr); });
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(dev, b.buffer, &req);
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver may need more than the buffer's own size, for its alignment.
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = m.host_memory;
    if (VkResult r = vkAllocateMemory(dev, &mai, nullptr, &b.memory); r != VK_SUCCESS) {
      return std::unexpected("out of device memory: " + code_text(r));
    }
    // Freeing the memory also ends its mapping, so there is no separate unmap step.
    cleanup.push_back([dev, mem = b.memory] { vkFreeMemory(dev, mem, nullptr); });
    vkBindBufferMemory(dev, b.buffer, b.memory, 0);
    if (VkResult r = vkMapMemory(dev, b.memory, 0, b.bytes, 0, &b.mapped); r != VK_SUCCESS) return fail("map", r);
    // Padding reads as zero: with 12 bytes of data in a 16-byte buffer, the last 4 are 0.
    std::memset(b.mapped, 0, b.bytes);
    if (i == 0) {
      if (!params.empty()) std::memcpy(b.mapped, params.data(), params.size() * 4);
    } else if (!data[i - 1].empty()) {
      std::memcpy(b.mapped, data[i - 1].data(), data[i - 1].size() * 4);
    }
  }
  auto made = pipeline(spirv, data.size());
  if (!made) return std::unexpected(made.error());
  kernel = std::move(*made);
  std::vector<VkBuffer> handles;
  for (const Buffer& b : bufs) handles.push_back(b.buffer);
  if (auto done = dispatch_once(dev, m.queue, m.family, *kernel, handles, groups, groups_y, cleanup); !done) {
    return done;
  }
  // Starts at 1 because the parameter words are not copied back. The data vectors all are,
  // including those the kernel just read, and their sizes do not change.
  for (std::size_t i = 1; i < bufs.size(); ++i) {
    if (!data[i - 1].empty()) std::memcpy(data[i - 1].data(), bufs[i].mapped, data[i - 1].size() * 4);
  }
  return {};
}



// Unmaps, then destroys the buffer, then frees the memory behind it. The members are destroyed
// after this body, so the share in `owner` keeps the VkDevice alive throughout. Zero handles are
// skipped, as left by a make_buffer() that failed early.
Device::Buffer::~Buffer() {
  if (!owner) return;
  auto* m = static_cast<Impl*>(owner.get());
  if (data != nullptr) vkUnmapMemory(m->device, reinterpret_cast<VkDeviceMemory>(memory));
  if (buffer != 0) vkDestroyBuffer(m->device, reinterpret_cast<VkBuffer>(buffer), nullptr);
  if (memory != 0) vkFreeMemory(m->device, reinterpret_cast<VkDeviceMemory>(memory), nullptr);
}

// Makes a zero-filled buffer that stays mapped for its whole life, so the host reads and writes it
// through `data`. It does not take the mutex: creating buffers and memory needs no locking on the
// Vulkan device, unlike submitting to the queue.
std::expected<std::shared_ptr<Device::Buffer>, std::string> Device::make_buffer(std::uint64_t bytes) {
  Impl& m = *impl_;
  VkDevice dev = m.device;
  auto b = std::make_shared<Buffer>();
  b->owner = impl_;
  // The stored size is the raised one, so asking for 0 bytes gives a buffer that reports 16.
  b->bytes = std::max<std::uint64_t>(bytes, 16);
  VkBufferCreateInfo bci{};
  bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bci.size = b->bytes;
  bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buf = VK_NULL_HANDLE;
  if (VkResult r = vkCreateBuffer(dev, &bci, nullptr, &buf); r != VK_SUCCESS) {
    return std::unexpected("out of device memory: " + code_text(r));
  }
  // Stored at once, so that ~Buffer releases the handle if a later step fails; the same goes for
  // the memory below.
  b->buffer = reinterpret_cast<std::uint64_t>(buf);
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(dev, buf, &req);
  VkMemoryAllocateInfo mai{};
  mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = m.host_memory;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  if (VkResult r = vkAllocateMemory(dev, &mai, nullptr, &mem); r != VK_SUCCESS) {
    return std::unexpected("out of device memory: " + code_text(r));
  }
  b->memory = reinterpret_cast<std::uint64_t>(mem);
  if (VkResult r = vkBindBufferMemory(dev, buf, mem, 0); r != VK_SUCCESS) {
    return std::unexpected("device error: buffer binding (" + code_text(r) + ")");
  }
  if (VkResult r = vkMapMemory(dev, mem, 0, b->bytes, 0, &b->data); r != VK_SUCCESS) {
    // Left null so that ~Buffer does not unmap memory that was never mapped.
    b->data = nullptr;
    return std::unexpected("device error: map (" + code_text(r) + ")");
  }
  std::memset(b->data, 0, b->bytes);
  return b;
}

// Builds a kernel's pipeline for `bindings` data buffers. Each handle goes straight into `p`, so a
// failure at any step releases the earlier ones through ~Pipeline.
std::expected<std::shared_ptr<Device::Pipeline>, std::string> Device::pipeline(const std::vector<std::uint32_t>& spirv,
                                                                               std::size_t bindings) {
  VkDevice dev = impl_->device;
  auto p = std::make_shared<Pipeline>();
  p->owner = impl_;
  p->bindings = bindings;
  auto fail = [](const char* what, VkResult r) {
    return call_failed(what, r);
  };
  // One more than the data count, for the parameter block that assemble() declares at binding 0.
  std::vector<VkDescriptorSetLayoutBinding> lb(bindings + 1);
  for (std::uint32_t i = 0; i < lb.size(); ++i) {
    lb[i] = VkDescriptorSetLayoutBinding{};
    lb[i].binding = i;
    lb[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    lb[i].descriptorCount = 1;
    lb[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo dlci{};
  dlci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  dlci.bindingCount = static_cast<std::uint32_t>(lb.size());
  dlci.pBindings = lb.data();
  if (VkResult r = vkCreateDescriptorSetLayout(dev, &dlci, nullptr, &p->set_layout); r != VK_SUCCESS) {
    return fail("layout", r);
  }
  VkPipelineLayoutCreateInfo plci{};
  plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &p->set_layout;
  if (VkResult r = vkCreatePipelineLayout(dev, &plci, nullptr, &p->layout); r != VK_SUCCESS) {
    return fail("pipeline layout", r);
  }
  VkShaderModuleCreateInfo smci{};
  smci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan takes the code size in bytes, hence four per word.
  smci.codeSize = spirv.size() * 4;
  smci.pCode = spirv.data();
  if (VkResult r = vkCreateShaderModule(dev, &smci, nullptr, &p->module); r != VK_SUCCESS) return fail("kernel", r);
  VkComputePipelineCreateInfo cpci{};
  cpci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpci.stage.module = p->module;
  // The kernel source has to name its entry function main.
  cpci.stage.pName = "main";
  cpci.layout = p->layout;
  if (VkResult r = vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpci, nullptr, &p->pipe); r != VK_SUCCESS) {
    return fail("pipeline", r);
  }
  return p;
}

// Runs a ready pipeline once on buffers the caller owns and waits for it; the results are then in
// the buffers' mapped `data`. The buffers must follow the order of the kernel's bindings.
std::expected<void, std::string> Device::dispatch(const Pipeline& pipeline, const std::vector<std::uint32_t>& params,
                                                  const std::vector<const Buffer*>& buffers, std::uint32_t groups,
                                                  std::uint32_t groups_y) {
  Impl& m = *impl_;
  VkDevice dev = m.device;
  // A mismatch is a mistake in the calling code, not a device failure, so it panics: going on
  // would leave bindings unset or write past the layout.
  if (buffers.size() != pipeline.bindings) base::panic("kernel dispatch: binding count");
  // A buffer of its own for each call, so dispatches from several threads cannot overwrite each
  // other's parameters. It is filled before the mutex is taken, and it is declared first so that
  // it outlives the wait.
  auto words = make_buffer(std::max<std::uint64_t>(params.size() * 4, 16));
  if (!words) return std::unexpected(words.error());
  if (!params.empty()) std::memcpy((*words)->data, params.data(), params.size() * 4);
  std::lock_guard lock(m.mutex);
  std::vector<std::function<void()>> cleanup;
  Defer release([&] {
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) (*it)();
  });
  std::vector<VkBuffer> handles{reinterpret_cast<VkBuffer>((*words)->buffer)};
  for (const Buffer* b : buffers) handles.push_back(reinterpret_cast<VkBuffer>(b->buffer));
  return dispatch_once(dev, m.queue, m.family, pipeline, handles, groups, groups_y, cleanup);
}

// Sends several dispatches in one submission, in order, so a later one may read what an earlier
// one wrote, with a single wait at the end. Parameters for the whole batch are prepared first; an
// error there means nothing has run. An empty batch submits no dispatch and succeeds.
std::expected<void, std::string> Device::dispatch_all(const std::vector<Dispatch>& batch) {
  Impl& m = *impl_;
  // `recorded` holds bare Vulkan handles, so this list is what keeps the parameter buffers alive
  // until the batch has finished.
  std::vector<std::shared_ptr<Buffer>> params;
  std::vector<Recorded> recorded;
  for (const Dispatch& d : batch) {
    if (d.buffers.size() != d.pipeline->bindings) base::panic("kernel dispatch: binding count");
    auto words = make_buffer(std::max<std::uint64_t>(d.params.size() * 4, 16));
    if (!words) return std::unexpected(words.error());
    if (!d.params.empty()) std::memcpy((*words)->data, d.params.data(), d.params.size() * 4);
    // The parameter buffer goes in first and takes binding 0; the data buffers follow from binding
    // 1.
    Recorded r{d.pipeline, {reinterpret_cast<VkBuffer>((*words)->buffer)}, d.groups, d.groups_y};
    for (const Buffer* b : d.buffers) r.buffers.push_back(reinterpret_cast<VkBuffer>(b->buffer));
    params.push_back(std::move(*words));
    recorded.push_back(std::move(r));
  }
  // Taken after the buffers are ready, so other threads are kept off the queue just for the
  // submission and its wait.
  std::lock_guard lock(m.mutex);
  std::vector<std::function<void()>> cleanup;
  Defer release([&] {
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) (*it)();
  });
  return dispatch_batch(m.device, m.queue, m.family, recorded, cleanup);
}

}  // namespace gpu::vk
