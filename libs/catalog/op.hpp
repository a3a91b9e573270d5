// Op: one change to the catalog, the only way the catalog changes and the
// record of its log.
//
// 35 kinds of change and a batch that groups several, numbered in this
// order (the kind number is index() of the variant, the JSON tag is tag()).
// Catalog::apply carries an op out and returns its inverse. An op owns its
// payload; copying it copies the payload deeply, except develop settings,
// which are shared handles wherever they occur.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/album.hpp"
#include "catalog/filter.hpp"
#include "catalog/folders.hpp"
#include "catalog/ids.hpp"
#include "catalog/keywords.hpp"
#include "catalog/labels.hpp"
#include "catalog/meta.hpp"
#include "catalog/photo.hpp"
#include "catalog/stacks.hpp"

namespace catalog {

class Op;

namespace ops {

using model::AlbumId;
using model::PhotoId;
using model::StackId;

struct AddPhoto {
  model::Photo photo;
  bool operator==(const AddPhoto&) const = default;
};
struct RemovePhoto {
  PhotoId id;
  bool operator==(const RemovePhoto&) const = default;
};
struct SetRating {
  PhotoId id;
  std::uint8_t rating = 0;
  bool operator==(const SetRating&) const = default;
};
struct SetFlag {
  PhotoId id;
  model::Flag flag = model::Flag::None;
  bool operator==(const SetFlag&) const = default;
};
struct SetLabel {
  PhotoId id;
  std::optional<model::ColorLabel> label;
  bool operator==(const SetLabel&) const = default;
};
struct SetDevelop {
  PhotoId id;
  model::Settings settings = model::default_settings();
  std::string label;  // names the change; not stored in the catalog
  std::optional<std::string> edited;
  bool operator==(const SetDevelop& o) const {
    return id == o.id && model::same_settings(settings, o.settings) && label == o.label && edited == o.edited;
  }
};
struct SetMeta {
  PhotoId id;
  model::Meta meta;
  bool operator==(const SetMeta&) const = default;
};
struct SetDeleted {
  PhotoId id;
  bool deleted = false;
  bool operator==(const SetDeleted&) const = default;
};
struct SetLocal {
  PhotoId id;
  bool local = false;
  bool operator==(const SetLocal&) const = default;
};
struct SetVersions {
  PhotoId id;
  std::vector<model::Version> versions;
  bool operator==(const SetVersions&) const = default;
};
struct SetHistory {
  PhotoId id;
  std::vector<model::HistoryStep> history;
  bool operator==(const SetHistory&) const = default;
};
struct PushHistory {
  PhotoId id;
  model::HistoryStep step;
  bool operator==(const PushHistory&) const = default;
};
struct SetHistoryCursor {
  PhotoId id;
  std::optional<std::uint64_t> cursor;
  bool operator==(const SetHistoryCursor&) const = default;
};
struct AddAlbum {
  model::Album album;
  bool operator==(const AddAlbum&) const = default;
};
struct RemoveAlbum {
  AlbumId id;
  bool operator==(const RemoveAlbum&) const = default;
};
struct RenameAlbum {
  AlbumId id;
  std::string name;
  bool operator==(const RenameAlbum&) const = default;
};
struct MoveAlbum {
  AlbumId id;
  std::optional<AlbumId> parent;
  bool operator==(const MoveAlbum&) const = default;
};
struct SetAlbumOrder {
  AlbumId id;
  std::optional<std::uint32_t> order;
  bool operator==(const SetAlbumOrder&) const = default;
};
struct SetAlbumPhotos {
  AlbumId id;
  std::vector<PhotoId> photos;
  bool operator==(const SetAlbumPhotos&) const = default;
};
struct SetAlbumCover {
  AlbumId id;
  std::optional<PhotoId> cover;
  bool operator==(const SetAlbumCover&) const = default;
};
struct SetAlbumRules {
  AlbumId id;
  query::Filter rules;
  bool operator==(const SetAlbumRules&) const = default;
};
struct AddStack {
  model::Stack stack;
  bool operator==(const AddStack&) const = default;
};
struct RemoveStack {
  StackId id;
  bool operator==(const RemoveStack&) const = default;
};
struct SetStack {
  StackId id;
  std::vector<PhotoId> photos;
  bool collapsed = false;
  bool operator==(const SetStack&) const = default;
};
struct SetCaptured {
  PhotoId id;
  std::optional<std::string> captured;
  bool operator==(const SetCaptured&) const = default;
};
struct SetAnalysis {
  PhotoId id;
  std::optional<model::Analysis> analysis;
  bool operator==(const SetAnalysis&) const = default;
};
struct SetFile {
  PhotoId id;
  std::string file_name;
  model::Source source;
  bool operator==(const SetFile&) const = default;
};
struct Relink {
  PhotoId id;
  std::string file_name;
  model::Source source;
  std::optional<std::string> format;
  bool operator==(const Relink&) const = default;
};
struct SetContent {
  PhotoId id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t file_size = 0;
  std::optional<std::string> content_hash;
  std::optional<std::string> preview_only;
  // raw_warning: what is wrong with a raw that still develops (left out
  // of the text when absent, so that older logs read the same).
  std::optional<std::string> raw_warning;
  bool operator==(const SetContent&) const = default;
};
struct SetEmbeddedLens {
  PhotoId id;
  std::optional<develop::settings::EmbeddedLens> lens;
  bool operator==(const SetEmbeddedLens&) const = default;
};
struct SetAsShotWb {
  PhotoId id;
  std::optional<std::pair<double, double>> wb;
  bool operator==(const SetAsShotWb&) const = default;
};
struct SetLabelName {
  model::ColorLabel label = model::ColorLabel::Red;
  std::optional<std::string> name;
  bool operator==(const SetLabelName&) const = default;
};
struct SetBrowsed {
  std::string folder;
  std::optional<std::string> at;
  bool operator==(const SetBrowsed&) const = default;
};
struct SetKeyword {
  std::string path;
  std::optional<keywords::KeywordInfo> info;
  bool operator==(const SetKeyword&) const = default;
};
struct SetFolderRecord {
  std::string folder;
  std::optional<folders::FolderRecord> record;
  bool operator==(const SetFolderRecord&) const = default;
};
struct Batch {
  std::vector<Op> ops;
  bool operator==(const Batch& other) const;
};

// Boxed<K>: a large kind kept in an allocation of its own, so that an op
// (and a batch of a hundred thousand small ones) stays small. Copying copies
// the value; a moved-from box is empty until assigned again.
template <class K>
class Boxed {
 public:
  using boxed_type = K;
  Boxed() : p_(std::make_unique<K>()) {}
  Boxed(K value) : p_(std::make_unique<K>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<K>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<K>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  K& operator*() { return *p_; }
  const K& operator*() const { return *p_; }
  K* operator->() { return p_.get(); }
  const K* operator->() const { return p_.get(); }
  bool operator==(const Boxed& o) const { return p_ && o.p_ ? *p_ == *o.p_ : p_ == o.p_; }

 private:
  std::unique_ptr<K> p_;
};

// Slot<K>: how the op holds a kind: the large ones boxed.
template <class K>
inline constexpr bool kBoxed = sizeof(K) > 64;
template <class K>
using Slot = std::conditional_t<kBoxed<K>, Boxed<K>, K>;

}  // namespace ops

class Op {
 public:
  using Variant = std::variant<
      ops::Slot<ops::AddPhoto>, ops::Slot<ops::RemovePhoto>, ops::Slot<ops::SetRating>, ops::Slot<ops::SetFlag>,
      ops::Slot<ops::SetLabel>, ops::Slot<ops::SetDevelop>, ops::Slot<ops::SetMeta>, ops::Slot<ops::SetDeleted>,
      ops::Slot<ops::SetLocal>, ops::Slot<ops::SetVersions>, ops::Slot<ops::SetHistory>, ops::Slot<ops::PushHistory>,
      ops::Slot<ops::SetHistoryCursor>, ops::Slot<ops::AddAlbum>, ops::Slot<ops::RemoveAlbum>,
      ops::Slot<ops::RenameAlbum>, ops::Slot<ops::MoveAlbum>, ops::Slot<ops::SetAlbumOrder>,
      ops::Slot<ops::SetAlbumPhotos>, ops::Slot<ops::SetAlbumCover>, ops::Slot<ops::SetAlbumRules>,
      ops::Slot<ops::AddStack>, ops::Slot<ops::RemoveStack>, ops::Slot<ops::SetStack>, ops::Slot<ops::SetCaptured>,
      ops::Slot<ops::SetAnalysis>, ops::Slot<ops::SetFile>, ops::Slot<ops::Relink>, ops::Slot<ops::SetContent>,
      ops::Slot<ops::SetEmbeddedLens>, ops::Slot<ops::SetAsShotWb>, ops::Slot<ops::SetLabelName>,
      ops::Slot<ops::SetBrowsed>, ops::Slot<ops::SetKeyword>, ops::Slot<ops::SetFolderRecord>, ops::Batch>;

  // The number of kinds, the batch included.
  static constexpr std::size_t kKinds = std::variant_size_v<Variant>;

  Op() : v(ops::Batch{}) {}
  template <class K>
    requires std::is_constructible_v<Variant, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Op>)
  Op(K&& kind) : v(std::forward<K>(kind)) {}

  // kind: the kind's number, 0 (addPhoto) … 35 (batch).
  std::size_t kind() const { return v.index(); }
  // tag: the kind's JSON tag ("addPhoto", …, "batch").
  std::string_view tag() const { return tag_of(kind()); }
  static std::string_view tag_of(std::size_t kind);

  template <class K>
  const K* get_if() const {
    if constexpr (ops::kBoxed<K>) {
      const auto* b = std::get_if<ops::Boxed<K>>(&v);
      return b ? b->operator->() : nullptr;  // null for an op moved from
    } else {
      return std::get_if<K>(&v);
    }
  }
  template <class K>
  K* get_if() {
    if constexpr (ops::kBoxed<K>) {
      auto* b = std::get_if<ops::Boxed<K>>(&v);
      return b ? b->operator->() : nullptr;  // null for an op moved from
    } else {
      return std::get_if<K>(&v);
    }
  }

  // visit calls `f` with the kind the op holds (unboxed).
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& slot) -> decltype(auto) { return f(unbox(slot)); }, v);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& slot) -> decltype(auto) { return f(unbox(slot)); }, v);
  }

  // photo_ids calls `f` once for every photo identity the op names, as met
  // (an added photo, the id of kinds 1–12 and 24–30, album lists and covers,
  // stack members, the contents of batches in order).
  void photo_ids(const std::function<void(model::PhotoId)>& f) const;

  bool operator==(const Op& other) const { return v == other.v; }

  Variant v;

 private:
  template <class K>
  static K& unbox(ops::Boxed<K>& b) {
    return *b;
  }
  template <class K>
  static const K& unbox(const ops::Boxed<K>& b) {
    return *b;
  }
  template <class K>
  static K& unbox(K& k) {
    return k;
  }
  template <class K>
  static const K& unbox(const K& k) {
    return k;
  }
};

}  // namespace catalog
