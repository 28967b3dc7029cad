/*
 * Turns the program's arguments into a `Cli`, or into an exit code when the parser has already
 * answered. The option texts are constants that feed the parser, the usage line and both forms of
 * help. `parse` binds each option to a string in `Values`, lets CLI11 enforce which options may
 * stand together, and then copies over only the values that were given. Options are registered
 * with their long text where they have one; for `-h` the short text replaces it just before
 * printing.
 */
#include "start/cli.hpp"

#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/version.hpp"
#include "start/config.hpp"

namespace ostrel_server::cli {
namespace {

constexpr const char* kProgram = "server";
constexpr const char* kDescription = "Headless Ostrel voxel engine server";

// One option's definition: its one-line help and, for some, a longer text shown by `--help`.
struct OptionText {
  // Also the key by which `parse` finds the option again to swap its help text, so it must match
  // the registered name exactly.
  const char* flag;
  const char* value_name;
  const char* help;
  const char* long_help;  // null: the one-line help
};

constexpr OptionText kConfig{"--config", "path", "Path to the server configuration file (TOML)",
                             "Path to the server configuration file (TOML).\n\n"
                             "Required unless `--check-mods` or `--create-mod` is given."};
constexpr OptionText kCheckMods{
    "--check-mods", "dir", "Validate a mod directory and exit, without touching a world",
    "Validate a mod directory and exit, without touching a world.\n\n"
    "Loads, resolves, and runs the registration window in a dry-run sandbox. Exits 0 if every mod is usable "
    "and 1 otherwise, so CI can gate on it."};
constexpr OptionText kCreateMod{
    "--create-mod", "id", "Start a new mod from the template and exit",
    "Start a new mod from the template and exit.\n\n"
    "Writes `<dir>/<id>/`: the manifest, an init.lua touring the API, a texture, a sound, the editor config, "
    "and the API stubs and AGENTS.md vendored from `api/`. Then checks it the way `--check-mods` would, and "
    "exits 0 only if that check passes.\n\n"
    "The id is lowercase ASCII letters, digits and underscores, starting with a letter, and at most 64 bytes "
    "(a bound of this server's): every id the mod registers carries it in front, and clients answer with "
    "those ids in at most 128 bytes."};
constexpr OptionText kInto{"--into", "dir", "Where `--create-mod` puts the new directory. Default: here",
                           nullptr};
constexpr OptionText kName{"--name", "name", "The new mod's display name. Default: made from the id",
                           nullptr};
constexpr OptionText kLicense{"--license", "spdx",
                              "The SPDX licence identifier the new mod's files carry. Default: MIT", nullptr};
constexpr OptionText kCopyright{
    "--copyright", "holder", "The copyright holder the new mod's headers name. Default: \"<name> authors\"",
    nullptr};
// The order here is the order in the usage line. An option added in `parse` but missing here would
// be left out of that line and keep its long text under `-h`; one listed here but never added
// would make `get_option` throw.
constexpr const OptionText* kOptions[] = {&kConfig, &kCheckMods, &kCreateMod, &kInto,
                                          &kName,   &kLicense,   &kCopyright};

std::string usage_line() {
  std::string out = fmt::format("Usage: {}", kProgram);
  for (const auto* o : kOptions) out += fmt::format(" [{} <{}>]", o->flag, o->value_name);
  return out + "\n";
}

class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override { return usage_line(); }
};

// `usage_line` ends in a newline of its own, so the one after it leaves a blank line before the
// closing hint.
std::string failure_message(const CLI::App*, const CLI::Error& e) {
  return fmt::format("error: {}\n\n{}\nRun with --help for more information.\n", e.what(), usage_line());
}

// The values of the options, bound to the parser.
struct Values {
  std::string config, check_mods, create_mod, into, name, license, copyright;
};

CLI::Option* add(CLI::App& app, const OptionText& text, std::string& value, bool is_text) {
  auto* opt = app.add_option(text.flag, value, text.long_help ? text.long_help : text.help);
  opt->type_name(fmt::format("<{}>", text.value_name));
  if (is_text) {
    // CLI11 reads an empty string as acceptance and other text as the error. The path options skip
    // this check, since a file name need not be valid UTF-8.
    opt->check(CLI::Validator(
        [](std::string& v) {
          return config::is_utf8(v) ? std::string() : std::string("the value is not valid text");
        },
        ""));
  }
  return opt;
}

// The help is long when asked for with `--help`, one line per option with `-h`.
bool wants_long_help(std::span<const std::string> args) {
  // The parser signals both spellings with the same exception, so the raw arguments are searched
  // instead; one exact `--help` is enough, even next to `-h`.
  for (const auto& a : args) {
    if (a == "--help") return true;
  }
  return false;
}

std::optional<std::filesystem::path> path_if(const CLI::Option* opt, const std::string& v) {
  // The count tells whether the option was given; the string cannot, since it is also empty when
  // the option is absent.
  if (opt->count() == 0) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::string> text_if(const CLI::Option* opt, const std::string& v) {
  if (opt->count() == 0) return std::nullopt;
  return v;
}

}  // namespace

Parsed Cli::parse(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  CLI::App app(kDescription, kProgram);
  app.formatter(std::make_shared<Formatter>());
  app.failure_message(failure_message);
  app.set_help_flag("-h,--help", "Print help (see more with '--help')");
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, ostrel_core::kEngineVersion),
                       "Print version");

  // The options keep references to these strings, so `v` must stay alive and in place until
  // `app.parse` has run.
  Values v;
  auto* config = add(app, kConfig, v.config, false);
  auto* check_mods = add(app, kCheckMods, v.check_mods, false);
  auto* create_mod = add(app, kCreateMod, v.create_mod, true);
  auto* into = add(app, kInto, v.into, false);
  auto* name = add(app, kName, v.name, true);
  auto* license = add(app, kLicense, v.license, true);
  auto* copyright = add(app, kCopyright, v.copyright, true);
  // Exclusion works in both directions in CLI11, so these three calls cover the three pairs of
  // modes.
  config->excludes(check_mods);
  create_mod->excludes(config);
  create_mod->excludes(check_mods);
  for (auto* companion : {into, name, license, copyright}) companion->needs(create_mod);

  // CLI11 wants the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
    // The exclusions rule out two modes at once but not none at all. Help and version requests
    // throw inside `app.parse`, so they never reach this test and work without a mode.
    if (config->count() == 0 && check_mods->count() == 0 && create_mod->count() == 0) {
      throw CLI::RequiredError("--config is required unless --check-mods or --create-mod is given",
                               CLI::ExitCodes::RequiredError);
    }
  } catch (const CLI::CallForHelp&) {
    // This handler must precede the `ParseError` one, a base class of `CallForHelp`, or `-h` would
    // print the long texts.
    if (!wants_long_help(args)) {
      for (const auto* o : kOptions) app.get_option(o->flag)->description(o->help);
    }
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out, err);
    // A version request also lands here, with code 0; CLI11's various nonzero codes are folded
    // into one.
    return {std::nullopt, code == 0 ? 0 : kUsageExitCode};
  }

  Cli cli;
  cli.config = path_if(config, v.config);
  cli.check_mods = path_if(check_mods, v.check_mods);
  cli.create_mod = text_if(create_mod, v.create_mod);
  cli.into = path_if(into, v.into);
  cli.name = text_if(name, v.name);
  cli.license = text_if(license, v.license);
  cli.copyright = text_if(copyright, v.copyright);
  return {std::move(cli), 0};
}

Parsed Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name. With no arguments the list is empty, which ends as a
  // usage error.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args, std::cout, std::cerr);
}

}  // namespace ostrel_server::cli
