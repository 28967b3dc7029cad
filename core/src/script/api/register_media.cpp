// Models, sounds, cue bindings, fonts and pictures: their registration functions, the content
// hash of a mod's file and the readers. Every file a registration names is checked when it is
// registered (path rules, then a regular file inside the mod's directory), so an author learns
// of a missing or escaping file at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <lua.hpp>

#include "modload/content.hpp"

#include "base/error.hpp"
#include "base/num.hpp"
#include "base/text.hpp"
#include "presentation/sound.hpp"
#include "script/api/media.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::media {

namespace {

// Sets `key` = `value` on the table on top of the stack.
void set_text(lua_State* L, const char* key, std::string_view value) {
  // The push moves the table from -1 to -2, which is why the field is set there; lua_setfield then
  // pops the value, so the table is back on top and calls can follow one another.
  lua_vm::push_text(L, value);
  lua_setfield(L, -2, key);
}

// The bytes of a regular file, at most `limit` + 1 of them. Opened without blocking, so a FIFO
// that slipped in after the type check cannot hold the caller.
std::expected<std::vector<std::uint8_t>, std::string> read_regular(const std::string& path,
                                                                   std::uint64_t limit, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno).message());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it, and the message has to tell why fstat
    // failed.
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err).message());
  }
  // The type is tested on the open descriptor, not on the path, so the answer holds for the very
  // file that is read below even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  size = static_cast<std::uint64_t>(st.st_size);
  std::vector<std::uint8_t> out;
  // An oversized file is not an error here: the result is empty and only `size` tells. A caller
  // must compare `size` with the limit before it uses the bytes, as hash_mod_file does.
  if (size > limit) {
    ::close(fd);
    return out;
  }
  // The one spare byte catches a file that grows past the limit after fstat. With a limit of 100,
  // a file of 90 bytes that has grown to 150 fills all 101 bytes, `size` becomes 101, and the
  // caller refuses it instead of hashing a cut-off file.
  out.resize(static_cast<std::size_t>(limit) + 1);
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    // A read broken off by a signal has taken nothing, so it is simply tried again; a short read
    // is no error either, the loop goes on until the buffer is full or the file ends.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err).message());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  size = std::max<std::uint64_t>(size, used);  // a file that grew since fstat
  return out;
}

// ---- register_model ------------------------------------------------------------------------

constexpr std::string_view kModel = "register_model";
constexpr std::string_view kModelMissing = "{ctx}: missing required field `{field}`";
// An id or file of another type counts as missing; both are read through the table's metatable.
constexpr fields::Field kModelFields[] = {
    fields::text("id").through_metatable().needed().mismatch_refused().refusal(kModelMissing),
    fields::text("file").through_metatable().needed().mismatch_refused().refusal(kModelMissing),
    fields::f32("scale").otherwise(1.0),
    fields::text("texture"),
};

// Adds a model or replaces one of the same qualified id. Every check runs before the registry
// table is touched, so a refused call leaves the list as it was. The entries it writes are read
// back by registered_model_sources.
int register_model(lua_State* L) {
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_vm::arg_table(L, kModel);
  // Extra arguments are dropped so that the table is at index 1 and also on top; what is pushed
  // later starts at 2.
  lua_settop(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);
  // A misspelled key raises here; otherwise it would be passed over and the default used without a
  // word.
  if (auto k = fields::unknown_key(L, 1, {"id", "file", "scale", "texture"}, true)) {
    convert::raise(L, fmt::format("register_model: unknown field `{}`", *k));
  }
  const auto got = fields::read(L, 1, kModel, kModelFields);
  fields::require_utf8(L, got.text("id"), kModel, "id");
  // A model may be registered into another mod's namespace: it replaces that model's files.
  const std::string qualified = convert::named_block(mod_id, got.text("id"));
  const std::string& file = got.text("file");
  const auto texture = got.text_if("texture");
  lua_vm::require_mod_file(L, kModel, mod_id, file);
  if (texture) {
    const std::string p = lua_vm::mod_path(L, kModel, *texture);
    // The kind of file is judged from the path alone, before the disk is consulted, so a texture
    // of the wrong kind gets this message even when no such file exists.
    if (!ostrel_core::content::is_distributable(p)) {
      convert::raise(L, fmt::format("register_model: `texture` is an image file beside your mod, "
                                    "got `{}`. The client decodes PNG.",
                                    *texture));
    }
    lua_vm::require_mod_file(L, kModel, mod_id, *texture);
  }
  float scale = got.f32("scale");
  // An odd scale is corrected, not refused: 0.001 and -2 become 0.01, 100 becomes 64, and NaN or
  // an infinity becomes 1. The finite test has to come first, since std::clamp hands NaN through.
  scale = std::isfinite(scale) ? std::clamp(scale, 0.01f, 64.0f) : 1.0f;

  lua_vm::push_registry_table(L, "ostrel.models");
  const int models = lua_gettop(L);
  // `e` must be an absolute index: each push inside would shift a relative one onto another slot.
  const auto set_files = [&](int e) {
    lua_vm::push_text(L, file);
    lua_setfield(L, e, "file");
    // The files were checked in the caller's directory: they are read from there too.
    lua_vm::push_text(L, mod_id);
    lua_setfield(L, e, "files_mod");
    lua_pushnumber(L, scale);
    lua_setfield(L, e, "scale");
    if (texture) {
      lua_vm::push_text(L, *texture);
    } else {
      // The nil is written on purpose. When an entry is replaced by a registration without a
      // texture, it removes the texture of the earlier one.
      lua_pushnil(L);
    }
    lua_setfield(L, e, "texture");
  };
  // Walks the sequence up to its first nil, so the list must stay without holes; entries are only
  // appended or changed in place, which keeps it so.
  for (lua_Integer i = 1;; ++i) {
    const int t = lua_rawgeti(L, models, i);
    if (t == LUA_TNIL) break;
    if (t == LUA_TTABLE) {
      lua_getfield(L, -1, "id");
      const bool same = lua_type(L, -1) == LUA_TSTRING && fields::read_text(L, -1) == qualified;
      lua_pop(L, 1);
      if (same) {
        // With the id popped, the entry is on top again. `mod_id` is left alone: if mod `b`
        // replaces a model first registered by `a`, the entry keeps `mod_id` a and gets
        // `files_mod` b. Returning before the cap test lets a model be replaced even when the list
        // is full.
        set_files(lua_gettop(L));
        return 0;
      }
    }
    lua_pop(L, 1);
  }
  const auto n = lua_rawlen(L, models);
  if (n >= kMaxModels) {
    convert::raise(L, fmt::format("register_model: a server may push at most {} models", kMaxModels));
  }
  // Room for the six fields: id, mod_id, file, files_mod, scale and texture.
  lua_createtable(L, 0, 6);
  set_text(L, "id", qualified);
  set_text(L, "mod_id", mod_id);
  set_files(lua_gettop(L));
  lua_rawseti(L, models, static_cast<lua_Integer>(n) + 1);
  return 0;
}

// ---- register_sound, bind_sound ------------------------------------------------------------

constexpr std::string_view kSound = "register_sound";
// Shared by register_sound and register_font; register_picture reads its id on its own because
// there it may be absent.
constexpr fields::Field kId = fields::text("id").utf8().needed();
// Read once the id is qualified.
constexpr fields::Field kSoundFields[] = {
    fields::text("file").needed(),
    fields::f32("gain").otherwise(1.0),
    fields::f32("pitch_variance").otherwise(0.0),
};

// Checks the id, then the other fields, then the file, and appends one entry. Nothing looks for an
// earlier entry of the same id: registering it twice leaves two entries, in call order, and
// registered_sounds returns both.
int register_sound(lua_State* L) {
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_vm::arg_table(L, kSound);
  lua_settop(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);
  // The id is qualified before its length is tested, so the limit counts the form that is stored,
  // not the shorter text the author wrote.
  const std::string id = lua_vm::qualify(L, mod_id, fields::read_one(L, 1, kSound, kId).text());
  // A play carries the id whole.
  convert::refuse_longer(L, kSound, "id", id, sound::kMaxIdBytes);
  const auto got = fields::read(L, 1, kSound, kSoundFields);
  const std::string& file = got.text("file");
  const float gain = got.f32("gain");
  const float variance = got.f32("pitch_variance");
  // Any finite value goes to clients as given; NaN and the infinities never do.
  for (const auto& [field, v] : {std::pair{"gain", gain}, std::pair{"pitch_variance", variance}}) {
    if (!std::isfinite(v)) {
      convert::raise(L, fmt::format("register_sound: `{}` must be a finite number, got {}", field,
                                    num::format_number(v)));
    }
  }
  lua_vm::require_mod_file(L, kSound, mod_id, file);

  lua_vm::push_registry_table(L, "ostrel.sounds");
  lua_createtable(L, 0, 5);
  set_text(L, "id", id);
  set_text(L, "mod_id", mod_id);
  set_text(L, "file", file);
  lua_pushnumber(L, gain);
  lua_setfield(L, -2, "gain");
  lua_pushnumber(L, variance);
  lua_setfield(L, -2, "pitch_variance");
  // The entry is on top and the list below it, hence -2 in both calls. The length is taken before
  // the entry goes in, so it lands right after the last one.
  lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
  return 0;
}

// Records a binding twice: in the list `ostrel.bindings`, which registered_bindings reads, and in
// the map `ostrel.cue_sounds`, from cue to sound. The two must be written together or they would
// disagree.
int bind_sound(lua_State* L) {
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  // Both reach clients in the binding table, which a client refuses when a text is not UTF-8.
  std::string texts[2];
  for (int arg = 1; arg <= 2; ++arg) {
    auto v = convert::to_utf8(L, arg);
    if (!v) convert::arg_error(L, arg, "bind_sound", v.error().text);
    texts[arg - 1] = std::move(*v);
  }
  const std::string& cue = texts[0];
  const std::string& sound = texts[1];
  lua_vm::refuse_if_frozen(L, mod_id);
  const std::string qualified_cue = convert::named_block(mod_id, cue);
  const std::string qualified_sound = convert::named_block(mod_id, sound);
  // The same limit as in register_sound, so a binding cannot carry an id that no registered sound
  // could have. Whether the sound is registered is not asked.
  convert::refuse_longer(L, "bind_sound", "sound", qualified_sound, sound::kMaxIdBytes);
  lua_vm::push_registry_table(L, "ostrel.bindings");
  // The list keeps every binding, a repeated cue included; only the map below forgets the earlier
  // sound.
  lua_createtable(L, 0, 3);
  set_text(L, "cue", qualified_cue);
  set_text(L, "sound", qualified_sound);
  set_text(L, "mod_id", mod_id);
  lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
  lua_pop(L, 1);
  // game.cue's index: a later binding of the cue replaces the earlier one.
  lua_vm::push_registry_table(L, "ostrel.cue_sounds");
  lua_vm::push_text(L, qualified_cue);
  lua_vm::push_text(L, qualified_sound);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return 0;
}

// ---- register_font, register_picture, content_hash -----------------------------------------

void append_entry(lua_State* L, const char* table, std::size_t cap, const char* what, std::string_view mod_id,
                  std::string_view id, std::string_view file) {
  // Common end of register_font and register_picture. It looks for no duplicates, raises when the
  // list is full and leaves the stack as it found it.
  lua_vm::push_registry_table(L, table);
  const auto n = lua_rawlen(L, -1);
  // `n` is the count before this entry: with a cap of 4 the fourth call sees 3 and passes, the
  // fifth sees 4 and raises.
  if (n >= cap) {
    convert::raise(L, fmt::format("mod `{}`: a server may push at most {} {}", mod_id, cap, what));
  }
  lua_createtable(L, 0, 3);
  set_text(L, "id", id);
  set_text(L, "mod_id", mod_id);
  set_text(L, "file", file);
  lua_rawseti(L, -2, static_cast<lua_Integer>(n) + 1);
  lua_pop(L, 1);
}

constexpr fields::Field kFile = fields::text("file").needed();

int register_font(lua_State* L) {
  constexpr std::string_view kFn = "register_font";
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_vm::arg_table(L, kFn);
  lua_settop(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);
  const std::string id = lua_vm::qualify(L, mod_id, fields::read_one(L, 1, kFn, kId).text());
  const std::string file = fields::read_one(L, 1, kFn, kFile).text();
  lua_vm::require_mod_file(L, kFn, mod_id, file);
  append_entry(L, "ostrel.fonts", kMaxFonts, "fonts", mod_id, id, file);
  return 0;
}

// Turns the error text of hash_mod_file into a Lua error. The raise must not return, since the
// next line takes the value out of `h`.
ostrel_core::content::ContentHash hash_or_raise(lua_State* L, std::string_view mod_id, std::string_view what,
                                                std::string_view file) {
  auto h = hash_mod_file(L, mod_id, what, file);
  if (!h) convert::raise(L, h.error());
  return *h;
}

// Registers a picture and returns the hash of its file as hex text, the same text content_hash
// gives for that file.
int register_picture(lua_State* L) {
  constexpr std::string_view kFn = "register_picture";
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_vm::arg_table(L, kFn);
  lua_settop(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);
  const std::string file = fields::read_one(L, 1, kFn, kFile).text();
  // Hashing comes first because it also does the path, type, existence and size checks; a file
  // that fails one of them is never appended, and its error is reported ahead of one about the id.
  const auto hash = hash_or_raise(L, mod_id, kFn, file);
  const auto given = fields::read_one(L, 1, kFn, fields::text("id")).text_if();
  // Without an id the file names the picture, and reaches clients as its id.
  fields::require_utf8(L, given.value_or(file), kFn, given ? "id" : "file");
  const std::string id = lua_vm::qualify(L, mod_id, given.value_or(file));
  append_entry(L, "ostrel.pictures", kMaxPictures, "pictures", mod_id, id, file);
  lua_vm::push_text(L, text::hex_bytes(hash));
  return 1;
}

// Only reads, so unlike the registration functions it does not ask whether the mod is frozen.
int content_hash(lua_State* L) {
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  const std::string file = convert::arg_text(L, 1, "content_hash");
  lua_vm::push_text(L, text::hex_bytes(hash_or_raise(L, mod_id, "content_hash", file)));
  return 1;
}

}  // namespace

// Runs the cheap checks first: path rules, the mod's directory, the file type, and only then the
// disk. Failures come back as text instead of being raised, which leaves it to the caller how to
// report them. Messages quote `path` as the author wrote it, while the type check uses the
// normalised form.
std::expected<blake3::Digest, std::string> hash_mod_file(lua_State* L, std::string_view mod_id,
                                                         std::string_view what, std::string_view path) {
  auto normalised = lua_vm::validate_mod_path(path, what);
  if (!normalised) return std::unexpected(normalised.error());
  const auto dir = lua_vm::find_mod_dir(L, what, mod_id);
  if (!dir) return std::unexpected(dir.error());
  if (!ostrel_core::content::is_distributable(*normalised)) {
    return std::unexpected(
        fmt::format("{}: `{}` is not a file clients are sent — a picture is a .png or .jpg", what, path));
  }
  auto found = lua_vm::locate_mod_file(what, mod_id, *dir, path, *normalised);
  if (!found) return std::unexpected(found.error());
  std::uint64_t size = 0;
  auto bytes = read_regular(*found, ostrel_core::content::kMaxFileBytes, size);
  if (!bytes) {
    return std::unexpected(lua_vm::not_a_mod_file(what, path, mod_id, bytes.error()));
  }
  // Must stay ahead of the hash: for a file too large from the start read_regular returns no
  // bytes, and the hash of nothing would pass as the file's own.
  if (size > ostrel_core::content::kMaxFileBytes) {
    return std::unexpected(fmt::format("{}: `{}` is {} bytes, and a client takes at most {}", what, path,
                                       size, ostrel_core::content::kMaxFileBytes));
  }
  return ostrel_core::content::hash_bytes(*bytes);
}

void detail::set_asset_functions(lua_State* L, std::string_view mod_id, int game) {
  lua_vm::set_function(L, game, "register_model", register_model, mod_id);
  lua_vm::set_function(L, game, "register_sound", register_sound, mod_id);
  lua_vm::set_function(L, game, "bind_sound", bind_sound, mod_id);
  lua_vm::set_function(L, game, "register_font", register_font, mod_id);
  lua_vm::set_function(L, game, "register_picture", register_picture, mod_id);
  lua_vm::set_function(L, game, "content_hash", content_hash, mod_id);
}

std::expected<void, vm::ScriptError> install_media(lua_State* L, std::string_view mod_id, int game_idx) {
  // The copy of the table is the one value handed to the protected call, where it is index 1; that
  // is why the three setters below get 1 and not `game_idx`.
  lua_pushvalue(L, game_idx);
  auto r = lua_vm::protect(L, 1, [&](lua_State* s) {
    detail::set_view_functions(s, mod_id, 1);
    detail::set_sky_functions(s, mod_id, 1);
    detail::set_asset_functions(s, mod_id, 1);
  });
  if (!r) return std::unexpected(lua_vm::engine_error(r.error()));
  return {};
}

// ---- Readers -------------------------------------------------------------------------------

namespace {

// Serves fonts and pictures alike, as both are entries of id, mod and file. An entry that lacks
// one of the three is passed over and does not count towards the cap.
std::vector<Font> read_named_files(const lua_vm::LuaVm& vm, const char* name, std::size_t cap) {
  std::vector<Font> out;
  lua_vm::each_entry(vm, name, [&](lua_State* L, int e) {
    auto id = fields::get_string(L, e, "id");
    auto mod = fields::get_string(L, e, "mod_id");
    auto file = fields::get_string(L, e, "file");
    if (id && mod && file) out.push_back({std::move(*id), std::move(*mod), std::move(*file)});
    // The returned bool tells the walk whether to go on, so it stops once `cap` entries are
    // collected.
    return out.size() < cap;
  });
  return out;
}

}  // namespace

std::vector<ModelSource> registered_model_sources(const lua_vm::LuaVm& vm) {
  std::vector<ModelSource> out;
  lua_vm::each_entry(vm, "ostrel.models", [&](lua_State* L, int e) {
    auto id = fields::get_string(L, e, "id");
    auto mod = fields::get_string(L, e, "mod_id");
    auto file = fields::get_string(L, e, "file");
    if (id && mod && file) {
      // Read before `mod` is moved from below. An entry without `files_mod` takes its files from
      // the mod that registered it.
      auto files_mod = fields::get_string(L, e, "files_mod").value_or(*mod);
      out.push_back({{std::move(*id), std::move(*file), fields::get_f32(L, e, "scale").value_or(1.0f),
                      fields::get_string(L, e, "texture"), std::move(*mod)},
                     std::move(files_mod)});
    }
    return true;
  });
  return out;
}

// The same list without the directory each model's files come from; a caller that opens the files
// needs registered_model_sources.
std::vector<ModelFile> registered_models(const lua_vm::LuaVm& vm) {
  std::vector<ModelFile> out;
  for (auto& s : registered_model_sources(vm)) out.push_back(std::move(s.model));
  return out;
}

// Entries come in the order of registration. One without id, mod or file is skipped, while a
// missing gain reads as 1 and a missing pitch variance as 0.
std::vector<Sound> registered_sounds(const lua_vm::LuaVm& vm) {
  std::vector<Sound> out;
  lua_vm::each_entry(vm, "ostrel.sounds", [&](lua_State* L, int e) {
    auto id = fields::get_string(L, e, "id");
    auto mod = fields::get_string(L, e, "mod_id");
    auto file = fields::get_string(L, e, "file");
    if (id && mod && file) {
      out.push_back({std::move(*id), std::move(*file), fields::get_f32(L, e, "gain").value_or(1.0f),
                     fields::get_f32(L, e, "pitch_variance").value_or(0.0f), std::move(*mod)});
    }
    return true;
  });
  return out;
}

// Returns every binding in the order made, so a cue bound twice appears twice, the later one last.
std::vector<proto::SoundBinding> registered_bindings(const lua_vm::LuaVm& vm) {
  std::vector<proto::SoundBinding> out;
  lua_vm::each_entry(vm, "ostrel.bindings", [&](lua_State* L, int e) {
    auto cue = fields::get_string(L, e, "cue");
    auto sound = fields::get_string(L, e, "sound");
    auto mod = fields::get_string(L, e, "mod_id");
    if (cue && sound && mod) out.push_back({std::move(*cue), std::move(*sound), std::move(*mod)});
    return true;
  });
  return out;
}

std::vector<Font> registered_fonts(const lua_vm::LuaVm& vm) {
  return read_named_files(vm, "ostrel.fonts", kMaxFonts);
}

std::vector<Picture> registered_pictures(const lua_vm::LuaVm& vm) {
  return read_named_files(vm, "ostrel.pictures", kMaxPictures);
}

}  // namespace ostrel_core::script::media
