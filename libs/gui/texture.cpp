/*
 * Queues texture changes under one mutex until the painting side collects them. Handles forward
 * whole images and patches to the manager, which updates its size and option records and appends
 * to the pending delta; the death of the last handle copy appends a free. The take calls move the
 * queue out, so a change is handed over once.
 */
#include "gui/texture.hpp"

namespace gui {

void TexturesDelta::append(TexturesDelta&& later) {
  for (auto& s : later.set) set.push_back(std::move(s));
  for (auto id : later.free) free.push_back(id);
  // The moved-from elements still sit in the vector, so they are dropped here.
  later.clear();
}

TextureId TextureManager::alloc(std::string name, std::shared_ptr<const ColorImage> image, TextureOptions options) {
  TextureId id = TextureId::next();
  std::lock_guard lock(mutex_);
  // The size is read before the next line moves the image away; a null image is recorded as 0 by
  // 0.
  metas_[id] = Meta{std::move(name), {image ? image->width : 0, image ? image->height : 0}, options, 1};
  delta_.set.emplace_back(id, ImageDelta{std::move(image), options, std::nullopt});
  return id;
}

void TextureManager::set(TextureId id, ImageDelta delta) {
  std::lock_guard lock(mutex_);
  auto it = metas_.find(id);
  if (it == metas_.end()) return;
  if (delta.is_whole()) {
    // A whole image replaces everything queued before it for this id.
    std::erase_if(delta_.set, [id](const auto& s) { return s.first == id; });
    it->second.size = {delta.image ? delta.image->width : 0, delta.image ? delta.image->height : 0};
  }
  it->second.options = delta.options;
  delta_.set.emplace_back(id, std::move(delta));
}

void TextureManager::free(TextureId id) {
  std::lock_guard lock(mutex_);
  // Erasing first means a second free of the same id queues nothing. Updates already queued for
  // the id stay in the queue.
  if (metas_.erase(id)) delta_.free.push_back(id);
}

std::optional<TextureManager::Meta> TextureManager::meta(TextureId id) const {
  std::lock_guard lock(mutex_);
  auto it = metas_.find(id);
  if (it == metas_.end()) return std::nullopt;
  return it->second;
}

std::size_t TextureManager::count() const {
  std::lock_guard lock(mutex_);
  return metas_.size();
}

TexturesDelta TextureManager::take_delta() {
  std::lock_guard lock(mutex_);
  TexturesDelta out = std::move(delta_);
  delta_.clear();
  return out;
}

TexturesDelta TextureManager::take_sets() {
  std::lock_guard lock(mutex_);
  TexturesDelta out;
  out.set = std::move(delta_.set);
  delta_.set.clear();
  return out;
}

// Copies share this Inner. Building a second handle from the same id makes a separate Inner, and
// whichever dies first frees the texture for both.
TextureHandle::TextureHandle(std::shared_ptr<TextureManager> manager, TextureId id)
    : inner_(std::make_shared<Inner>(std::move(manager), id)) {}

TextureHandle::Inner::~Inner() {
  if (manager) manager->free(id);
}

std::array<std::size_t, 2> TextureHandle::size() const {
  if (!inner_) return {0, 0};
  auto m = inner_->manager->meta(inner_->id);
  return m ? m->size : std::array<std::size_t, 2>{0, 0};
}

void TextureHandle::set(ColorImage image, TextureOptions options) {
  if (!inner_) return;
  inner_->manager->set(inner_->id, ImageDelta{std::make_shared<const ColorImage>(std::move(image)), options, std::nullopt});
}

void TextureHandle::set_partial(std::array<std::size_t, 2> pos, ColorImage image, TextureOptions options) {
  if (!inner_) return;
  inner_->manager->set(inner_->id, ImageDelta{std::make_shared<const ColorImage>(std::move(image)), options, pos});
}

}  // namespace gui
