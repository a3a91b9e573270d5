#include <gtest/gtest.h>

#include <cmath>

#include "catalog/testing.hpp"
#include "engine/media/media.hpp"
#include "engine/previews/smart.hpp"

namespace {

using namespace engine::media;
using catalog::model::PhotoId;

SceneImage image(std::uint64_t w, std::uint64_t h, float v) {
  return std::make_shared<const raster::Image<raster::Rgb>>(raster::Image<raster::Rgb>::filled(w, h, {v, v, v}));
}

DecodedSource with_twin(float base, float denoised) {
  DecodedSource s;
  s.image = image(4, 2, base);
  auto twin = std::make_shared<Twin>();
  twin->image = image(4, 2, denoised);
  s.twin = twin;
  return s;
}

TEST(RenderSources, ScaledRecipes) {
  const struct {
    std::uint64_t w, h, edge, want_w, want_h;
  } cases[] = {{4000, 3000, 512, 512, 384}, {3000, 1, 512, 512, 1}, {300, 200, 512, 300, 200}, {512, 100, 512, 512, 100}};
  for (const auto& c : cases) {
    DecodedSource s;
    s.image = image(c.w, c.h, 0.5f);
    s.info = SourceInfo{};
    s.info->wb_temperature = 4000;
    auto out = SourceRef{ref::Scaled{s, c.edge}}.load_source();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->image->width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out->image->height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(out->info, s.info);
  }
  // Not smaller than the long edge: the very source, twin included.
  DecodedSource t = with_twin(0.2f, 0.4f);
  auto same = SourceRef{ref::Scaled{t, 4}}.load_source();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->image, t.image);
  EXPECT_EQ(same->twin, t.twin);
  // Reduced: no twin.
  auto smaller = SourceRef{ref::Scaled{t, 2}}.load_source();
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->image->width, 2u);
  EXPECT_FALSE(smaller->twin);
}

TEST(RenderSources, DenoiseAmounts) {
  DecodedSource s = with_twin(0.0f, 1.0f);
  EXPECT_EQ(s.image_for(0.0f), s.image);
  EXPECT_EQ(s.image_for(std::nanf("")), s.image);
  EXPECT_EQ(s.image_for(1.0f), s.twin->image);
  EXPECT_EQ(s.image_for(2.0f), s.twin->image);
  auto low = s.image_for(0.0004f);  // one thousandth
  EXPECT_FLOAT_EQ(low->pixels[0][0], 0.001f);
  auto high = s.image_for(0.9996f);  // 999 thousandths
  EXPECT_FLOAT_EQ(high->pixels[0][1], 0.999f);
  // The last blend is remembered.
  EXPECT_EQ(s.image_for(0.9996f), high);
  EXPECT_EQ(s.twin->blend->first, 999u);
  // A twin of another size is never blended.
  DecodedSource odd = with_twin(0.0f, 1.0f);
  std::const_pointer_cast<Twin>(odd.twin)->image = image(3, 3, 1.0f);
  EXPECT_EQ(odd.image_for(0.5f), odd.image);
}

// Only a writable image with no other holder gives its pixels away.
TEST(RenderSources, TakingPixels) {
  const auto pixels = raster::Image<raster::Rgb>::filled(3, 2, {0.5f, 0.25f, 0.125f});
  SceneImage sole = writable_image(pixels);
  SceneImage shared = writable_image(pixels);
  const SceneImage other = shared;
  SceneImage fixed = image(3, 2, 0.5f);
  SceneImage none;
  const auto taken = take_pixels(sole);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, pixels);
  EXPECT_EQ(sole, nullptr);
  EXPECT_FALSE(take_pixels(shared).has_value());
  EXPECT_EQ(shared, other);
  EXPECT_EQ(*shared, pixels);
  EXPECT_FALSE(take_pixels(fixed).has_value());
  EXPECT_NE(fixed, nullptr);
  EXPECT_FALSE(take_pixels(none).has_value());
}

TEST(RenderSources, FileLoadsAndTheirFailures) {
  // No loader.
  auto none = SourceRef{ref::File{"/p/a.cr3", std::nullopt, std::nullopt, 512, nullptr}}.load_source();
  EXPECT_EQ(none.error(), "no decoder available for /p/a.cr3");
  // A smart preview that is not valid is not tried.
  auto smart = SourceRef{ref::File{"/p/a.cr3", "/s/x.zvsp", std::nullopt, 512, nullptr}}.load_source();
  EXPECT_EQ(smart.error(), "no decoder available for /p/a.cr3");

  std::vector<std::pair<std::string, std::uint64_t>> calls;
  auto loader = std::make_shared<const FileLoader>([&](const std::string& path, std::uint64_t size)
                                                       -> std::expected<LoadedFile, std::string> {
    calls.emplace_back(path, size);
    if (path == "/bad") return std::unexpected(std::string("bad file"));
    SourceInfo info;
    info.raw = true;
    return LoadedFile{image(2, 2, 0.3f), info};
  });
  auto ok = SourceRef{ref::File{"/p/b.nef", std::nullopt, std::nullopt, 2560, loader}}.load_source();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->info && ok->info->raw);
  EXPECT_FALSE(ok->twin);
  EXPECT_EQ(calls.back(), std::make_pair(std::string("/p/b.nef"), std::uint64_t{2560}));
  const SourceRef bad{ref::File{"/bad", std::nullopt, std::nullopt, 1, loader}};
  EXPECT_EQ(bad.load_source().error(), "bad file");

  // With a denoised picture.
  bool give_twin = true;
  auto pair = std::make_shared<const PairLoader>([&](const std::string&, std::uint64_t, const DenoiseSpec& spec)
                                                     -> std::expected<LoadedPair, std::string> {
    EXPECT_EQ(spec.key, "k1");
    return LoadedPair{image(2, 2, 0.3f), give_twin ? image(2, 2, 0.4f) : nullptr, SourceInfo{}};
  });
  DenoiseSpec spec{"/d/x.exr", "k1", nullptr};
  auto twin = SourceRef{ref::File{"/p/c.nef", std::nullopt, std::make_pair(spec, pair), 1, loader}}.load_source();
  ASSERT_TRUE(twin);
  ASSERT_TRUE(twin->twin);
  EXPECT_FLOAT_EQ(twin->twin->image->pixels[0][0], 0.4f);

  // A readiness check: an error, a no (the file alone) and a yes whose
  // picture is then missing.
  std::expected<bool, std::string> answer = std::unexpected(std::string("model missing"));
  spec.check = std::make_shared<const std::function<std::expected<bool, std::string>()>>([&] { return answer; });
  const SourceRef checked{ref::File{"/p/c.nef", std::nullopt, std::make_pair(spec, pair), 1, loader}};
  EXPECT_EQ(checked.load_source().error(), "model missing");
  answer = false;
  auto plain = checked.load_source();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->twin);
  answer = true;
  give_twin = false;
  EXPECT_EQ(checked.load_source().error(),
            "the cached AI Denoise picture could not be read; clear the denoise cache and retry");
}

TEST(RenderSources, ChoosingTheSource) {
  MediaCache m;
  auto photo = catalog::testing::photo(1);
  // A file without a loader; a demo scene the library does not have.
  EXPECT_EQ(m.source_ref_with(photo, SourceLevel::Thumb, true).load_source().error(),
            "no decoder available for /Photos/2024/IMG_1.JPG");
  EXPECT_EQ(m.origin_ref(catalog::model::DemoSource{999}, 10).load_source().error(),
            "no decoder available for demo:999");
  // A known demo scene paints.
  auto demo = m.origin_ref(catalog::model::DemoSource{1}, 64);
  ASSERT_TRUE(std::holds_alternative<ref::Demo>(demo.form));
  EXPECT_EQ(std::get<ref::Demo>(demo.form).size, 64u);

  // Sizes by level.
  auto size_of = [&](SourceLevel l) { return std::get<ref::File>(m.source_ref_with(photo, l, true).form).size; };
  EXPECT_EQ(size_of(SourceLevel::Thumb), 512u);
  EXPECT_EQ(size_of(SourceLevel::Preview), 2560u);
  EXPECT_EQ(size_of(SourceLevel::Full), std::numeric_limits<std::uint64_t>::max());

  // A cached source at the level; a cached preview serves a thumbnail.
  DecodedSource s;
  s.image = image(2000, 1000, 0.1f);
  m.insert_source(photo.id, SourceLevel::Preview, s);
  EXPECT_TRUE(m.source_ref_with(photo, SourceLevel::Preview, true).is_cached());
  EXPECT_FALSE(m.source_ref_with(photo, SourceLevel::Preview, false).is_cached());
  auto thumb = m.source_ref_with(photo, SourceLevel::Thumb, true);
  ASSERT_TRUE(std::holds_alternative<ref::Scaled>(thumb.form));
  EXPECT_EQ(std::get<ref::Scaled>(thumb.form).max_edge, 512u);
  // … unless the photo has a denoised twin, which a thumbnail decodes with.
  m.denoise_index().set(photo.id, DenoiseSpec{"/d/1", "k", nullptr});
  m.pair_loader = std::make_shared<const PairLoader>(
      [](const std::string&, std::uint64_t, const DenoiseSpec&) -> std::expected<LoadedPair, std::string> {
        return std::unexpected(std::string("x"));
      });
  auto denoised = m.source_ref_with(photo, SourceLevel::Thumb, true);
  ASSERT_TRUE(std::holds_alternative<ref::File>(denoised.form));
  EXPECT_TRUE(std::get<ref::File>(denoised.form).denoise);

  // The smart preview beside a file.
  m.set_smart_dir(std::filesystem::path("/nowhere/smart"));
  auto with_smart = m.source_ref_with(catalog::testing::photo(2), SourceLevel::Preview, true);
  ASSERT_TRUE(std::holds_alternative<ref::File>(with_smart.form));
  EXPECT_EQ(*std::get<ref::File>(with_smart.form).smart,
            "/nowhere/smart/" + engine::smart::file_name(catalog::testing::photo(2)));
}

TEST(RenderSources, DenoiseSalt) {
  MediaCache m;
  develop::settings::DevelopSettings on;
  on.enhance.denoise = 50;
  EXPECT_EQ(m.denoise_salt(PhotoId{1}, on), 0u);
  m.denoise_index().set(PhotoId{1}, DenoiseSpec{"/d/1", "key-a", nullptr});
  EXPECT_EQ(m.denoise_salt(PhotoId{1}, develop::settings::DevelopSettings{}), 0u);
  const auto a = m.denoise_salt(PhotoId{1}, on);
  EXPECT_EQ(a & 1, 1u);
  m.denoise_index().set(PhotoId{1}, DenoiseSpec{"/d/1", "key-b", nullptr});
  EXPECT_NE(m.denoise_salt(PhotoId{1}, on), a);
  EXPECT_EQ(m.denoise_index().ids(), std::vector<PhotoId>{PhotoId{1}});
}

TEST(RenderSources, SettingsHashMemo) {
  SettingsHashes memo;
  std::vector<std::shared_ptr<const catalog::model::Photo>> records;
  for (std::uint64_t i = 1; i <= 1025; ++i) {
    records.push_back(std::make_shared<const catalog::model::Photo>(catalog::testing::photo(i)));
    memo.get(PhotoId{i}, records.back());
  }
  EXPECT_EQ(memo.size(), 1024u);
  EXPECT_FALSE(memo.remembers(PhotoId{1}));
  EXPECT_TRUE(memo.remembers(PhotoId{2}));
  // A changed record of a remembered photo: recomputed, the queue unchanged.
  auto changed = catalog::testing::photo(2);
  auto s = *changed.develop;
  s.light.exposure = 1.5;
  changed.develop = catalog::model::make_settings(s);
  const auto record = std::make_shared<const catalog::model::Photo>(changed);
  EXPECT_EQ(memo.get(PhotoId{2}, record), s.hash64());
  memo.get(PhotoId{2000}, records[0]);
  EXPECT_FALSE(memo.remembers(PhotoId{2}));
}

TEST(RenderSources, SettingsHashFollowsARecordChangedInPlace) {
  // The catalog changes a record it alone holds in place, giving it new
  // settings: the memo must not answer with the old hash.
  SettingsHashes memo;
  auto record = std::make_shared<catalog::model::Photo>(catalog::testing::photo(3));
  const std::uint64_t before = memo.get(PhotoId{3}, record);
  auto s = *record->develop;
  s.light.exposure = -3;
  record->develop = catalog::model::make_settings(s);
  EXPECT_NE(memo.get(PhotoId{3}, record), before);
  EXPECT_EQ(memo.get(PhotoId{3}, record), s.hash64());
}

TEST(RenderSources, FactsAndBuckets) {
  using catalog::model::MediaKind;
  auto demo = catalog::model::Photo::create(PhotoId{1}, catalog::model::DemoSource{3}, "d.jpg", "JPEG", 10, 10, "t");
  EXPECT_TRUE(source_info(demo).raw);
  EXPECT_EQ(source_info(demo).wb_temperature, 6500);

  auto nef = catalog::testing::photo(2, "/p/a.NEF");
  nef.kind = MediaKind::Raw;
  nef.format = "NEF";
  nef.as_shot_wb = std::make_pair(4800.0, 7.0);
  EXPECT_TRUE(source_info(nef).relative_wb);  // no camera tables here
  EXPECT_EQ(source_info(nef).wb_temperature, 6500);
  EXPECT_FALSE(source_info(nef).fitted_look);

  auto raw = catalog::testing::photo(2, "/p/a.DNG");
  raw.kind = MediaKind::Raw;
  raw.format = "DNG";
  EXPECT_EQ(source_info(raw).wb_temperature, 5500);
  raw.as_shot_wb = std::make_pair(4800.0, 7.0);
  const auto f = source_info(raw);
  EXPECT_TRUE(f.raw);
  EXPECT_EQ(f.wb_temperature, 4800);
  EXPECT_EQ(f.wb_tint, 7);
  EXPECT_FALSE(f.relative_wb);
  raw.preview_only = "unsupported";
  EXPECT_FALSE(source_info(raw).raw);

  EXPECT_FALSE(source_info(catalog::testing::photo(3)).raw);
  EXPECT_EQ(source_info(catalog::testing::photo(3)).wb_temperature, 6500);

  const std::pair<std::uint64_t, std::uint64_t> buckets[] = {{0, 128},   {128, 128}, {129, 256}, {256, 256},
                                                             {384, 384}, {385, 512}, {10000, 512}};
  for (auto [edge, want] : buckets) EXPECT_EQ(thumb_bucket(edge), want) << edge;
}

}  // namespace
