/*
 * Draws the toolkit's clipped meshes through OpenGL 3.3 core, using function pointers fetched at
 * run time rather than linked. The create step builds the pointer table, one shader program, one
 * vertex layout and a white fallback texture, and hands back a Painter that owns them. For a
 * frame, paint_and_update_textures waits on the previous frame's fence, uploads texture changes,
 * clears, draws the primitives in list order, frees textures and sets a new fence. Textures are
 * looked up by the toolkit's id in a small list that the upload, paint and free steps share. The
 * calls act on whichever context is current, so the one used at creation, or one sharing its
 * objects, has to be current for them.
 */
#include "gui_gl/painter.hpp"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gui_gl {

// Each entry pairs a pointer type from glcorearb.h with the function's name without its "gl"
// prefix. The list is expanded twice, once to declare the members and once to load them, so a new
// OpenGL call needs one line here. An entry the loader can't resolve makes create fail, even if
// nothing calls it.
#define OV_GL_FUNCTIONS(X)                                                                                          \
  X(PFNGLGETSTRINGPROC, GetString)                                                                                 \
  X(PFNGLGETINTEGERVPROC, GetIntegerv)                                                                             \
  X(PFNGLGETERRORPROC, GetError)                                                                                   \
  X(PFNGLENABLEPROC, Enable)                                                                                       \
  X(PFNGLDISABLEPROC, Disable)                                                                                     \
  X(PFNGLBLENDFUNCPROC, BlendFunc)                                                                                 \
  X(PFNGLBLENDEQUATIONPROC, BlendEquation)                                                                         \
  X(PFNGLVIEWPORTPROC, Viewport)                                                                                   \
  X(PFNGLSCISSORPROC, Scissor)                                                                                     \
  X(PFNGLCLEARCOLORPROC, ClearColor)                                                                               \
  X(PFNGLCLEARPROC, Clear)                                                                                         \
  X(PFNGLCREATESHADERPROC, CreateShader)                                                                           \
  X(PFNGLSHADERSOURCEPROC, ShaderSource)                                                                           \
  X(PFNGLCOMPILESHADERPROC, CompileShader)                                                                         \
  X(PFNGLGETSHADERIVPROC, GetShaderiv)                                                                             \
  X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                                                                   \
  X(PFNGLDELETESHADERPROC, DeleteShader)                                                                           \
  X(PFNGLCREATEPROGRAMPROC, CreateProgram)                                                                         \
  X(PFNGLATTACHSHADERPROC, AttachShader)                                                                           \
  X(PFNGLLINKPROGRAMPROC, LinkProgram)                                                                             \
  X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                                                                           \
  X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                                                                 \
  X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                                                                         \
  X(PFNGLUSEPROGRAMPROC, UseProgram)                                                                               \
  X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                                                               \
  X(PFNGLGETATTRIBLOCATIONPROC, GetAttribLocation)                                                                 \
  X(PFNGLUNIFORM2FPROC, Uniform2f)                                                                                 \
  X(PFNGLUNIFORM1IPROC, Uniform1i)                                                                                 \
  X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                                                                     \
  X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                                                                     \
  X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                                                               \
  X(PFNGLGENBUFFERSPROC, GenBuffers)                                                                               \
  X(PFNGLBINDBUFFERPROC, BindBuffer)                                                                               \
  X(PFNGLBUFFERDATAPROC, BufferData)                                                                               \
  X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                                                                         \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)                                                     \
  X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)                                                             \
  X(PFNGLDRAWELEMENTSPROC, DrawElements)                                                                           \
  X(PFNGLGENTEXTURESPROC, GenTextures)                                                                             \
  X(PFNGLBINDTEXTUREPROC, BindTexture)                                                                             \
  X(PFNGLDELETETEXTURESPROC, DeleteTextures)                                                                       \
  X(PFNGLTEXIMAGE2DPROC, TexImage2D)                                                                               \
  X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D)                                                                         \
  X(PFNGLTEXPARAMETERIPROC, TexParameteri)                                                                         \
  X(PFNGLPIXELSTOREIPROC, PixelStorei)                                                                             \
  X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                                                                         \
  X(PFNGLREADBUFFERPROC, ReadBuffer)                                                                               \
  X(PFNGLREADPIXELSPROC, ReadPixels)                                                                               \
  X(PFNGLFINISHPROC, Finish)                                                                                       \
  X(PFNGLFENCESYNCPROC, FenceSync)                                                                                 \
  X(PFNGLCLIENTWAITSYNCPROC, ClientWaitSync)                                                                       \
  X(PFNGLDELETESYNCPROC, DeleteSync)                                                                               \
  X(PFNGLCOLORMASKPROC, ColorMask)

// The table of loaded entry points. It is defined here and only declared in the header, which
// keeps the OpenGL headers out of the code that includes the Painter.
struct GlFunctions {
#define OV_GL_MEMBER(type, name) type name = nullptr;
  OV_GL_FUNCTIONS(OV_GL_MEMBER)
#undef OV_GL_MEMBER
};

namespace {

// Maps points, with y growing downwards, to clip space, where y grows upwards; hence the "1.0 - "
// in the y term. With a screen 800 points wide, x = 200 gives 2 * 200 / 800 - 1 = -0.5, and y = 0
// lands at the top edge, 1.0. The text starts with #version straight after the opening parenthesis
// because GLSL wants that directive before anything but white space and comments. The three
// locations must agree with the attribute setup in create.
const char* kVertex = R"(#version 330 core
uniform vec2 u_screen_size;
uniform vec2 u_bias;
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_tc;
layout(location = 2) in vec4 a_rgba;
out vec4 v_rgba;
out vec2 v_tc;
void main() {
  vec2 p = a_pos + u_bias;
  gl_Position = vec4(2.0 * p.x / u_screen_size.x - 1.0, 1.0 - 2.0 * p.y / u_screen_size.y, 0.0, 1.0);
  v_rgba = a_rgba;
  v_tc = a_tc;
}
)";

// Multiplies the vertex colour by the texel with no colour conversion. A white texel therefore
// leaves the vertex colour unchanged, which is how untextured meshes share this shader.
const char* kFragment = R"(#version 330 core
uniform sampler2D u_sampler;
in vec4 v_rgba;
in vec2 v_tc;
out vec4 f_color;
void main() {
  f_color = v_rgba * texture(u_sampler, v_tc);
}
)";

// The software painter's clip rounding: halves away from zero, clamped.
std::uint32_t round_clip(float v, float ppp, std::uint32_t limit) {
  // Works in double so that the product of two floats isn't rounded before std::round sees it. For
  // example, 10.25 points at 2 pixels per point is 20.5, which becomes 21.
  double s = std::round(static_cast<double>(v) * static_cast<double>(ppp));
  // Written as a negated comparison so that NaN also gives 0; negative positions do too. Together
  // with the limit check below, this keeps the cast to unsigned within range, infinities included.
  if (!(s > 0)) return 0;
  if (s >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint32_t>(s);
}

GLint filter(gui::TextureFilter f) { return f == gui::TextureFilter::Nearest ? GL_NEAREST : GL_LINEAR; }

}  // namespace

// Builds everything through the local table `gl` and moves it into the Painter as the last step. A
// context must already be current, since the version query and all that follows run on it.
std::expected<std::unique_ptr<Painter>, GlError> Painter::create(const ProcLoader& loader) {
  auto gl = std::make_unique<GlFunctions>();
// The # operator turns the entry's name into text, so Enable asks the loader for "glEnable". The
// return inside the macro leaves create at the first name that comes back null.
#define OV_GL_LOAD(type, name)                                                          \
  gl->name = reinterpret_cast<type>(loader("gl" #name));                                \
  if (gl->name == nullptr) return std::unexpected(GlError("OpenGL function gl" #name " is missing"));
  OV_GL_FUNCTIONS(OV_GL_LOAD)
#undef OV_GL_LOAD
  std::unique_ptr<Painter> p(new Painter());
  // The first OpenGL call made. A null version string is taken to mean no context is current,
  // because a loader may give out pointers without one.
  const char* version = reinterpret_cast<const char*>(gl->GetString(GL_VERSION));
  const char* renderer = reinterpret_cast<const char*>(gl->GetString(GL_RENDERER));
  if (version == nullptr) return std::unexpected(GlError("no current OpenGL context"));
  // Both start at 0 because a context older than 3.0 doesn't know these queries and leaves the
  // variables untouched. It then fails the version test below instead of passing on leftover
  // values.
  GLint major = 0, minor = 0;
  gl->GetIntegerv(GL_MAJOR_VERSION, &major);
  gl->GetIntegerv(GL_MINOR_VERSION, &minor);
  if (major < 3 || (major == 3 && minor < 3)) {
    return std::unexpected(GlError(std::string("OpenGL 3.3 is needed; the context offers ") + version));
  }
  // A null renderer string becomes an empty one, as std::string can't be built from a null
  // pointer.
  p->renderer_ = renderer ? renderer : "";
  GLint max_side = 0;
  gl->GetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
  // Keeps a usable limit of 2048 if the query leaves 0 behind.
  p->max_texture_side_ = max_side > 0 ? static_cast<std::size_t>(max_side) : 2048;

  // Returns the shader's name, or an error that carries the compiler's log. The log is cut to the
  // 1024-byte buffer, which includes the terminating zero.
  auto compile = [&](GLenum kind, const char* src) -> std::expected<GLuint, GlError> {
    GLuint s = gl->CreateShader(kind);
    gl->ShaderSource(s, 1, &src, nullptr);
    gl->CompileShader(s);
    GLint ok = 0;
    gl->GetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      char log[1024] = {};
      gl->GetShaderInfoLog(s, sizeof log, nullptr, log);
      gl->DeleteShader(s);
      return std::unexpected(GlError(std::string("shader compilation failed: ") + log));
    }
    return s;
  };
  auto vs = compile(GL_VERTEX_SHADER, kVertex);
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, kFragment);
  if (!fs) return std::unexpected(fs.error());
  p->program_ = gl->CreateProgram();
  gl->AttachShader(p->program_, *vs);
  gl->AttachShader(p->program_, *fs);
  gl->LinkProgram(p->program_);
  // Deleting an attached shader only marks it; it goes away once the program holding it does. The
  // program stays usable, and there are no shader names to keep for the destructor.
  gl->DeleteShader(*vs);
  gl->DeleteShader(*fs);
  GLint linked = 0;
  gl->GetProgramiv(p->program_, GL_LINK_STATUS, &linked);
  if (!linked) {
    char log[1024] = {};
    gl->GetProgramInfoLog(p->program_, sizeof log, nullptr, log);
    return std::unexpected(GlError(std::string("shader linking failed: ") + log));
  }
  // These names must match the uniforms in the shader text exactly. A misspelt one gives -1, and
  // OpenGL silently ignores writes to that location.
  p->u_screen_ = gl->GetUniformLocation(p->program_, "u_screen_size");
  p->u_sampler_ = gl->GetUniformLocation(p->program_, "u_sampler");
  p->u_bias_ = gl->GetUniformLocation(p->program_, "u_bias");
  gl->GenVertexArrays(1, &p->vao_);
  gl->GenBuffers(1, &p->vbo_);
  gl->GenBuffers(1, &p->ebo_);
  // The vertex array records the attribute setup and the element buffer binding, so it has to be
  // bound before them. The array buffer binding isn't recorded by itself; each VertexAttribPointer
  // call captures the buffer bound at that moment. That is why painting can refill the same
  // buffers without describing the layout again.
  gl->BindVertexArray(p->vao_);
  gl->BindBuffer(GL_ARRAY_BUFFER, p->vbo_);
  gl->BindBuffer(GL_ELEMENT_ARRAY_BUFFER, p->ebo_);
  auto stride = static_cast<GLsizei>(sizeof(gui::Vertex));
  gl->EnableVertexAttribArray(0);
  gl->VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(gui::Vertex, pos)));
  gl->EnableVertexAttribArray(1);
  gl->VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(gui::Vertex, uv)));
  gl->EnableVertexAttribArray(2);
  // GL_TRUE normalises the bytes, so 255 reaches the shader as 1.0 and 128 as about 0.502.
  gl->VertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, reinterpret_cast<void*>(offsetof(gui::Vertex, color)));
  gl->BindVertexArray(0);
  // The texture of untextured meshes: one white texel.
  gl->GenTextures(1, &p->white_);
  gl->BindTexture(GL_TEXTURE_2D, p->white_);
  const std::uint8_t white[4] = {255, 255, 255, 255};
  gl->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
  // The default minifying filter expects mipmaps. This texture has a single level, so it would
  // count as incomplete and would not sample as white unless the filter is changed.
  gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // The table changes owner here, so the local `gl` must not be used after this line.
  p->gl_ = std::move(gl);
  return p;
}

Painter::~Painter() {
  if (!gl_) return;
  // Deleting needs the creating context, or one that shares its objects, to be current. A name of
  // 0 below means that the object was never made.
  for (auto& [id, t] : textures_) gl_->DeleteTextures(1, &t.name);
  if (white_) gl_->DeleteTextures(1, &white_);
  if (vbo_) gl_->DeleteBuffers(1, &vbo_);
  if (ebo_) gl_->DeleteBuffers(1, &ebo_);
  if (vao_) gl_->DeleteVertexArrays(1, &vao_);
  if (program_) gl_->DeleteProgram(program_);
  // The header stores the fence as void* so that it needn't know GLsync, hence the cast. The
  // destructor drops the fence without waiting on it.
  if (last_frame_) gl_->DeleteSync(static_cast<GLsync>(last_frame_));
}

// The returned pointer points into the vector, so adding or erasing a texture can make it dangle.
// Use it before either happens.
Painter::Texture* Painter::find(gui::TextureId id) {
  for (auto& [k, t] : textures_) {
    if (k == id.value) return &t;
  }
  return nullptr;
}

const Painter::Texture* Painter::find(gui::TextureId id) const {
  for (const auto& [k, t] : textures_) {
    if (k == id.value) return &t;
  }
  return nullptr;
}

bool Painter::has_texture(gui::TextureId id) const { return find(id) != nullptr; }
std::size_t Painter::texture_count() const { return textures_.size(); }

void Painter::set_texture(gui::TextureId id, const gui::ImageDelta& delta) {
  // A delta without an image changes nothing, not even the filter options.
  if (!delta.image) return;
  const gui::ColorImage& img = *delta.image;
  auto& gl = *gl_;
  Texture* t = find(id);
  // A whole image creates the texture on first use and otherwise replaces its storage under the
  // same OpenGL name, so its size may change. Width and height are recorded because the partial
  // branch clips against them.
  if (delta.is_whole()) {
    if (t == nullptr) {
      textures_.emplace_back(id.value, Texture{});
      t = &textures_.back().second;
      gl.GenTextures(1, &t->name);
    }
    gl.BindTexture(GL_TEXTURE_2D, t->name);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(img.width), static_cast<GLsizei>(img.height), 0, GL_RGBA,
                  GL_UNSIGNED_BYTE, img.pixels.data());
    t->width = img.width;
    t->height = img.height;
  } else {
    // A partial update for an unknown id is dropped, as there is no storage to write into.
    if (t == nullptr) return;
    std::size_t x = (*delta.pos)[0], y = (*delta.pos)[1];
    // Must come before the subtractions below: the sizes are unsigned, so t->width - x would wrap
    // to a huge number if x lay beyond the edge.
    if (x >= t->width || y >= t->height) return;
    // Clips the patch to the texture. A patch 10 wide at x = 60 in a texture 64 wide gives w = 4.
    std::size_t w = std::min(img.width, t->width - x), h = std::min(img.height, t->height - y);
    gl.BindTexture(GL_TEXTURE_2D, t->name);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Source rows are still img.width pixels apart even when fewer are copied. Without this, the
    // 4-of-10 case above would read its second row from the fifth pixel of the first.
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(img.width));
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(w),
                     static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, img.pixels.data());
    // The row length is global state, and 0 means "as wide as the upload". Left set, it would skew
    // later whole-image uploads, which don't set it themselves.
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  }
  t->options = delta.options;
  // Acts on the texture that either branch has left bound. Options are applied on partial updates
  // as well, so the latest delta decides the filtering of the whole texture.
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter(delta.options.magnification));
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter(delta.options.minification));
  // The default wrap mode repeats, which with linear filtering would blend texels from the
  // opposite edge into the border.
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// An unknown id is ignored. The return right after the erase matters, because the iterator is no
// longer valid for the loop to advance.
void Painter::free_texture(gui::TextureId id) {
  for (auto it = textures_.begin(); it != textures_.end(); ++it) {
    if (it->first == id.value) {
      gl_->DeleteTextures(1, &it->second.name);
      textures_.erase(it);
      return;
    }
  }
}

void Painter::clear(std::array<std::uint32_t, 2> size, gui::Color32 c) {
  auto& gl = *gl_;
  // Clearing obeys the scissor box, so a box left enabled would confine the clear to part of the
  // frame.
  gl.Disable(GL_SCISSOR_TEST);
  gl.Viewport(0, 0, static_cast<GLsizei>(size[0]), static_cast<GLsizei>(size[1]));
  gl.ClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
  gl.Clear(GL_COLOR_BUFFER_BIT);
}

void Painter::paint_primitives(std::array<std::uint32_t, 2> size, float ppp, const std::vector<gui::ClippedPrimitive>& prims) {
  auto& gl = *gl_;
  // Zero sizes would make the shader divide by zero, and the negated test rejects a NaN scale
  // along with zero and negative ones.
  if (size[0] == 0 || size[1] == 0 || !(ppp > 0)) return;
  gl.Enable(GL_BLEND);
  gl.BlendEquation(GL_FUNC_ADD);
  // Colours are premultiplied, so the source is added as it stands and the destination is scaled
  // by what alpha leaves. A source of 128 in all four channels over black gives 128; a source
  // factor of GL_SRC_ALPHA would apply alpha twice and give about 64.
  gl.BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  gl.Disable(GL_FRAMEBUFFER_SRGB);
  // With culling off, triangles are drawn whichever way they wind. With the depth test off, later
  // primitives cover earlier ones, so the order of the list is the stacking order.
  gl.Disable(GL_CULL_FACE);
  gl.Disable(GL_DEPTH_TEST);
  gl.Enable(GL_SCISSOR_TEST);
  gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.Viewport(0, 0, static_cast<GLsizei>(size[0]), static_cast<GLsizei>(size[1]));
  gl.UseProgram(program_);
  // The shader wants the screen in points, the unit of the vertices: 1600 pixels at 2 pixels per
  // point is 800.
  gl.Uniform2f(u_screen_, static_cast<float>(size[0]) / ppp, static_cast<float>(size[1]) / ppp);
  gl.Uniform1i(u_sampler_, 0);
  gl.Uniform2f(u_bias_, 0, 0);
  gl.ActiveTexture(GL_TEXTURE0);
  gl.BindVertexArray(vao_);
  for (const auto& prim : prims) {
    // Both edges of a clip go through the same rounding, so two clips that share an edge in points
    // meet on the same pixel without gap or overlap.
    std::uint32_t x0 = round_clip(prim.clip_rect.min.x, ppp, size[0]);
    std::uint32_t y0 = round_clip(prim.clip_rect.min.y, ppp, size[1]);
    std::uint32_t x1 = round_clip(prim.clip_rect.max.x, ppp, size[0]);
    std::uint32_t y1 = round_clip(prim.clip_rect.max.y, ppp, size[1]);
    // Skips clips that are empty or off the screen, callbacks included. It also guarantees that
    // the unsigned differences below are positive.
    if (x0 >= x1 || y0 >= y1) continue;
    // OpenGL measures the scissor box from the bottom. On a target 600 high, a clip from y = 100
    // to 250 starts at 600 - 250 = 350 and is 150 high.
    gl.Scissor(static_cast<GLint>(x0), static_cast<GLint>(size[1] - y1), static_cast<GLsizei>(x1 - x0),
               static_cast<GLsizei>(y1 - y0));
    if (const auto* mesh = std::get_if<gui::Mesh>(&prim.primitive)) {
      if (mesh->indices.empty()) continue;
      const Texture* t = find(mesh->texture);
      // A mesh whose texture is unknown is drawn with the white texel, so it shows in its plain
      // vertex colours.
      gl.BindTexture(GL_TEXTURE_2D, t ? t->name : white_);
      gl.BindBuffer(GL_ARRAY_BUFFER, vbo_);
      // Replaces the buffer's whole contents for each mesh, which lets the driver hand out new
      // storage instead of waiting for earlier draws that still read the old data.
      gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh->vertices.size() * sizeof(gui::Vertex)),
                    mesh->vertices.data(), GL_STREAM_DRAW);
      gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
      gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh->indices.size() * sizeof(gui::Index)),
                    mesh->indices.data(), GL_STREAM_DRAW);
      // The index type is fixed at 16 bits, so gui::Index must stay two bytes wide, and a mesh can
      // address vertices 0 to 65535 only. The null pointer is an offset of 0 into the bound
      // element buffer.
      gl.DrawElements(GL_TRIANGLES, static_cast<GLsizei>(mesh->indices.size()), GL_UNSIGNED_SHORT, nullptr);
    } else if (const auto* cb = std::get_if<gui::PaintCallback>(&prim.primitive)) {
      // The cast is unchecked: whatever the callback holds must really be a PaintCallbackFn. A
      // null holder or an empty function is skipped.
      auto* fn = static_cast<PaintCallbackFn*>(cb->callback.get());
      if (fn && fn->paint) {
        // The callback gets its own rectangle in unrounded pixels and the clip in whole pixels.
        // Both have y growing downwards, unlike the scissor box just set, so a callback that sets
        // its own box has to flip y.
        gui::Rect r(gui::pos2(cb->rect.min.x * ppp, cb->rect.min.y * ppp), gui::pos2(cb->rect.max.x * ppp, cb->rect.max.y * ppp));
        fn->paint(r, gui::Rect(gui::pos2(float(x0), float(y0)), gui::pos2(float(x1), float(y1))));
        // The callback may have changed any state: set ours again.
        gl.Enable(GL_BLEND);
        gl.BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        gl.Enable(GL_SCISSOR_TEST);
        gl.Viewport(0, 0, static_cast<GLsizei>(size[0]), static_cast<GLsizei>(size[1]));
        // Uniform values are stored in the program, so making it current again brings back the
        // screen size and sampler. Buffers and textures aren't restored here because each mesh
        // binds its own.
        gl.UseProgram(program_);
        gl.BindVertexArray(vao_);
        gl.ActiveTexture(GL_TEXTURE0);
      }
    }
  }
  // Unbinding keeps a later element buffer binding made elsewhere from being recorded in this
  // vertex array.
  gl.BindVertexArray(0);
  gl.Disable(GL_SCISSOR_TEST);
}

void Painter::paint_and_update_textures(std::array<std::uint32_t, 2> size, float ppp, gui::Color32 clear_color,
                                        const std::vector<gui::ClippedPrimitive>& prims, const gui::TexturesDelta& delta) {
  wait_for_last_frame();
  for (const auto& [id, d] : delta.set) set_texture(id, d);
  clear(size, clear_color);
  paint_primitives(size, ppp, prims);
  // Frees come after painting because the primitives of this frame may still use those textures;
  // freed earlier, they would be drawn with the white texel.
  for (auto id : delta.free) free_texture(id);
  // The fence also hands the frame to the driver now (the wait flushes it).
  last_frame_ = gl_->FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

void Painter::wait_for_last_frame() {
  // There is no fence before the first frame, or when the last one has already been waited for.
  if (last_frame_ == nullptr) return;
  auto* fence = static_cast<GLsync>(last_frame_);
  // Cleared at once so that the member never names a deleted fence. The local copy is deleted
  // below whether the wait succeeded, failed or timed out.
  last_frame_ = nullptr;
  // Ten seconds at most: a driver that never finishes is waited for by its
  // own next upload instead.
  (void)gl_->ClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 10'000'000'000ull);
  gl_->DeleteSync(fence);
}

// Has to run before the buffers are swapped, since the back buffer's contents are undefined
// afterwards. An empty size returns the empty image without touching OpenGL.
gui::ColorImage Painter::read_pixels(std::array<std::uint32_t, 2> size) {
  auto& gl = *gl_;
  gui::ColorImage img(size[0], size[1]);
  if (size[0] == 0 || size[1] == 0) return img;
  gl.ReadBuffer(GL_BACK);
  gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.ReadPixels(0, 0, static_cast<GLsizei>(size[0]), static_cast<GLsizei>(size[1]), GL_RGBA, GL_UNSIGNED_BYTE,
                img.pixels.data());
  // OpenGL's rows run bottom-up.
  std::vector<gui::Color32> row(size[0]);
  // Swaps rows from the outside in. With 5 rows, 0 changes places with 4 and 1 with 3, while the
  // middle row stays; halving rounds down, so an odd height needs no special case.
  for (std::uint32_t y = 0; y < size[1] / 2; ++y) {
    gui::Color32* a = &img.pixels[static_cast<std::size_t>(y) * size[0]];
    // The subtraction can't wrap, because y is less than half the height here. The cast to size_t
    // comes before the multiplication so that the offset is computed at full width.
    gui::Color32* b = &img.pixels[static_cast<std::size_t>(size[1] - 1 - y) * size[0]];
    std::memcpy(row.data(), a, size[0] * sizeof(gui::Color32));
    std::memcpy(a, b, size[0] * sizeof(gui::Color32));
    std::memcpy(b, row.data(), size[0] * sizeof(gui::Color32));
  }
  return img;
}

}  // namespace gui_gl
