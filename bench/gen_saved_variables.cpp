// Writes a deterministic saved-variables file of about SIZE_MB MiB as the game writes it:
// the table VoviredaZazodeDB with an "addon" text and batches keyed by ids like
// "1733000000-1", tab-indented `["key"] = value,` lines, `-- [n]` after positional entries,
// escapes, non-ASCII names, negative and fractional numbers and nested item lists.
//
//   gen_saved_variables SIZE_MB OUT [WRAPPED_OUT]
//
// WRAPPED_OUT, when given, receives the same data with every batch built by a function of its
// own, so that LuaJIT (at most 65536 constants per function) can load it for comparison.
// The same arguments always give the same bytes.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "generator.hpp"

namespace {

// A Lua value as the generator builds it before writing.
struct Value;
using List = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // written in this order
// Lists and maps are held by `shared_ptr` to const, so a `Value` copied out of a brace list copies
// only a pointer. Trees are never changed after they are built.
struct Value {
  // Shared, so the builders below can use brace lists (which copy).
  std::variant<std::int64_t, double, std::string, bool, std::shared_ptr<const List>,
               std::shared_ptr<const Map>>
      v;
  Value(std::int64_t i) : v(i) {}                                   // NOLINT
  // Without this constructor, an `int` literal would be equally convertible to `int64_t`, `double`
  // and `bool`, and a call like `Value(5)` would be ambiguous.
  Value(int i) : v(std::int64_t{i}) {}                              // NOLINT
  Value(double d) : v(d) {}                                         // NOLINT
  Value(std::string s) : v(std::move(s)) {}                         // NOLINT
  // Without this constructor, a string literal would prefer the built-in conversion to `bool` over
  // the user-defined one to `std::string`, so `"Creature"` would be written as `true`.
  Value(const char* s) : v(std::string(s)) {}                       // NOLINT
  Value(bool b) : v(b) {}                                           // NOLINT
  Value(List l) : v(std::make_shared<const List>(std::move(l))) {}  // NOLINT
  Value(Map m) : v(std::make_shared<const Map>(std::move(m))) {}    // NOLINT
};

// Only the quote, backslash, line feed and carriage return are escaped. Tabs and UTF-8 bytes pass
// through raw. For example, `Bolt of "Fine" Silk` becomes `"Bolt of \"Fine\" Silk"`.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

void append_number(std::string& out, double d) {
  // Shortest digits that read back the same; whole values keep no ".0", as Lua prints them.
  char buf[40];
  // `to_chars` without a format gives the shortest text that reads back the same. For example, 0.5
  // gives `0.5` and 12.0 gives `12`. Forty characters are enough for any double written this way.
  const auto result = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, result.ptr);
}

void write_value(std::string& out, const Value& value, int indent);

void write_tabs(std::string& out, int indent) {
  out.append(static_cast<std::size_t>(indent), '\t');
}

// Writes a bracketed key followed by ` = `. String keys are quoted, while integers, doubles and
// booleans are written bare, as in `[12345] = `. A list or map used as a key writes nothing
// between the brackets.
void write_key(std::string& out, const Value& key) {
  out.push_back('[');
  if (const auto* s = std::get_if<std::string>(&key.v)) {
    append_quoted(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&key.v)) {
    out.append(std::to_string(*i));
  } else if (const auto* d = std::get_if<double>(&key.v)) {
    append_number(out, *d);
  } else if (const auto* b = std::get_if<bool>(&key.v)) {
    out.append(*b ? "true" : "false");
  }
  out.append("] = ");
}

// Recursive writer. A nested entry goes one tab deeper than `indent`, and the closing brace sits
// at `indent` with no newline after it, because the caller appends the comma and line break.
void write_value(std::string& out, const Value& value, int indent) {
  if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
    out.append(std::to_string(*i));
  } else if (const auto* d = std::get_if<double>(&value.v)) {
    append_number(out, *d);
  } else if (const auto* s = std::get_if<std::string>(&value.v)) {
    append_quoted(out, *s);
  } else if (const auto* b = std::get_if<bool>(&value.v)) {
    out.append(*b ? "true" : "false");
  } else if (const auto* list = std::get_if<std::shared_ptr<const List>>(&value.v)) {
    // List entries are numbered from 1 in `-- [n]` comments. For example, `List{3, "x"}` at indent
    // 2 becomes `{`, then `3, -- [1]` and `"x", -- [2]` at three tabs, then `}` at two tabs.
    out.append("{\n");
    std::size_t n = 0;
    for (const Value& element : **list) {
      write_tabs(out, indent + 1);
      write_value(out, element, indent + 1);
      out.append(", -- [");
      out.append(std::to_string(++n));
      out.append("]\n");
    }
    write_tabs(out, indent);
    out.push_back('}');
  } else if (const auto* map = std::get_if<std::shared_ptr<const Map>>(&value.v)) {
    // Map entries are written in vector order, which `shuffle` has already scrambled. Duplicate
    // keys are written as many times as they occur.
    out.append("{\n");
    for (const auto& [key, member] : **map) {
      write_tabs(out, indent + 1);
      write_key(out, key);
      write_value(out, member, indent + 1);
      out.append(",\n");
    }
    write_tabs(out, indent);
    out.push_back('}');
  }
}

// Shuffles a map's entries: the game writes tables in hash order, not sorted.
void shuffle(Map& map, Random& random) {
  // Fisher-Yates shuffle from the back. A map of n entries consumes n-1 draws, and a map of 0 or 1
  // entries draws nothing. Changing the size of any map therefore shifts every later random value.
  for (std::size_t i = map.size(); i > 1; --i)
    std::swap(map[i - 1],
              map[static_cast<std::size_t>(random.range(0, static_cast<std::int64_t>(i) - 1))]);
}

// Word pools for `random.pick`. They mix UTF-8 letters, apostrophes and embedded double quotes, so
// the quoting in `append_quoted` is exercised.
const char* const kNames[] = {"Thrandïl",   "Zülüm",     "Ærendil",  "Kaëlthas",
                              "Brûlefer",   "Søren",     "Дракозар", "Лунница",
                              "Ñandúa",     "Mørketid",  "Élunara",  "Grimbold",
                              "Shadowmend", "Tinkertoy", "Zul'gani", "Ashbringer"};
const char* const kRealms[] = {
    "Kel'Thuzad",           "Zul'jin",   "Aegwynn",         "Blackrock",   "Ревущий фьорд",
    "Confrérie du Thorium", "Die Aldor", "Twisting Nether", "Quel'Thalas", "Argent Dawn"};
const char* const kZones[] = {"Dun Morogh", "Elwynn Forest", "Durotar",    "Zuldazar",
                              "Hallowfall", "Isle of Dorn",  "Val'sharah", "Stormwind City",
                              "Orgrimmar",  "Azj-Kahet",     "Feralas",    "Un'Goro Crater",
                              "Zul'Drak",   "Sturmwind",     "Île de Dorn"};
const char* const kCreatures[] = {"Kobold Vermin",      "Defias Thug",
                                  "Murloc Raider",      "\"Gamon\"",
                                  "Mottled Boar",       "Young Wolf",
                                  "Blackrock Champion", "Nerub'ar Webspinner",
                                  "Sha'tar Guardian",   "Frostmane Troll Whelp",
                                  "Wächter der Kluft",  "Élémentaire"};
const char* const kClasses[] = {"WARRIOR",     "PALADIN",     "HUNTER", "ROGUE",   "PRIEST",
                                "DEATHKNIGHT", "SHAMAN",      "MAGE",   "WARLOCK", "MONK",
                                "DRUID",       "DEMONHUNTER", "EVOKER"};
const char* const kRaces[] = {"Human",  "Dwarf", "NightElf", "Gnome",   "Orc",      "Scourge",
                              "Tauren", "Troll", "BloodElf", "Draenei", "Dracthyr", "EarthenDwarf"};
const char* const kItems[] = {"Linen Cloth",
                              "Thunderfury, Blessed Blade of the Windseeker",
                              "Copper Ore",
                              "Light Leather",
                              "Bolt of \"Fine\" Silk",
                              "Elixir of Minor Agility",
                              "Schattenhaut-Gamaschen",
                              "Épaulières du vent",
                              "Peacebloom",
                              "Hearthstone",
                              "Рунная ткань",
                              "Satchel of Helpful Goods"};
// These lines include a raw tab (kept as is inside the quotes), a newline (written as `\n`),
// escape-code pipes and a backslash path (doubled on output).
const char* const kTooltipLines[] = {
    "Binds when picked up",
    "Unique",
    "One-Hand\tSword",
    "Requires Level 60",
    "Durability 125 / 125",
    "|cff1eff00Use: Restores 455 health over 21 sec.|r",
    ("Chance on hit: Blasts your enemy with lightning, dealing 300 Nature damage.\nEach jump "
     "hits up to 5 targets."),
    "\"It's just a flesh wound.\"",
    "Sell Price: 12 |TInterface\\MoneyFrame\\UI-GoldIcon:0|t",
    "Gebunden beim Aufheben",
    "Lié quand ramassé",
    "Материал",
    "+15 Stamina",
    "+7 Intellect",
    "Item Level 619"};
const char* const kQuestTitles[] = {"The \"Missing\" Diplomat", "Kobold Camp Cleanup",
                                    "A Threat Within",          "Wolves Across the Border",
                                    "Die Gnolle von Westfall",  "Le cœur de la forêt",
                                    "Back to Booty Bay",        "Thunderfury's Call"};

// The raw draw is taken on every call, even when the rounded value is returned, so each call
// consumes one unit draw plus the chance draw. The rounded branch gives k/10000, for example
// 0.4821.
double coordinate(Random& random) {
  // Four decimals as the addon rounds map positions, sometimes the raw float.
  const double raw = random.unit();
  if (random.chance(80)) return static_cast<double>(random.range(0, 10000)) / 10000.0;
  return raw;
}

// Makes 1 to `max` items. Each has id, count and quality, plus an optional name and bonus. Every
// item map is shuffled on its own.
Value item_list(Random& random, int max) {
  List items;
  for (std::int64_t n = random.range(1, max); n > 0; --n) {
    Map item{{"id", random.range(1, 230000)},
             {"count", random.range(1, 20)},
             {"quality", random.range(0, 5)}};
    if (random.chance(30)) item.emplace_back("name", random.pick(kItems));
    // The bonus list's second value can be negative, which exercises negative numbers in lists.
    if (random.chance(10))
      item.emplace_back("bonus", List{random.range(1, 12000), random.range(-500, 500)});
    shuffle(item, random);
    items.emplace_back(std::move(item));
  }
  return items;
}

Value loot(Random& random, std::int64_t time) {
  List events;
  for (std::int64_t n = random.range(1, 12); n > 0; --n) {
    Map source{{"type", random.chance(80) ? "Creature" : "GameObject"},
               {"id", random.range(1, 230000)},
               {"name", random.pick(kCreatures)}};
    // Nesting `source` inside each event gives maps three levels deep within a batch.
    Map event{{"source", std::move(source)},
              {"zone", random.pick(kZones)},
              {"x", coordinate(random)},
              {"y", coordinate(random)},
              {"time", time + random.range(0, 3600)},
              {"items", item_list(random, 6)}};
    if (random.chance(40)) event.emplace_back("money", random.range(1, 250000));
    shuffle(event, random);
    events.emplace_back(std::move(event));
  }
  return events;
}

Value kills(Random& random, std::int64_t time) {
  List out;
  for (std::int64_t n = random.range(1, 8); n > 0; --n) {
    Map kill{{"npc", random.range(1, 230000)},
             {"name", random.pick(kCreatures)},
             {"zone", random.pick(kZones)},
             {"time", time + random.range(0, 3600)},
             {"difficulty", random.range(0, 23)},
             {"groupSize", random.range(1, 40)},
             {"duration", static_cast<double>(random.range(10, 900000)) / 1000.0}};
    shuffle(kill, random);
    out.emplace_back(std::move(kill));
  }
  return out;
}

Value npcs(Random& random) {
  Map out;
  for (std::int64_t n = random.range(1, 10); n > 0; --n) {
    List positions;
    for (std::int64_t p = random.range(1, 4); p > 0; --p)
      positions.emplace_back(List{coordinate(random), coordinate(random), random.pick(kZones)});
    Map npc{{"name", random.pick(kCreatures)},
            {"level", random.range(1, 80)},
            {"reaction", random.range(-1, 1)},
            {"health", random.range(40, 9000000)},
            {"positions", std::move(positions)}};
    // `elite` is only ever `true` and `rare` only ever `false`, so both boolean spellings appear
    // in the output.
    if (random.chance(20)) npc.emplace_back("elite", true);
    if (random.chance(10)) npc.emplace_back("rare", false);
    shuffle(npc, random);
    // Npc keys are decimal strings, written quoted as `["123"]`, unlike the integer keys in
    // `tooltips`. Keys are drawn independently and can repeat within one map.
    out.emplace_back(std::to_string(random.range(1, 230000)), std::move(npc));
  }
  return out;
}

Value vendors(Random& random) {
  List out;
  for (std::int64_t n = random.range(1, 3); n > 0; --n) {
    List items;
    for (std::int64_t k = random.range(3, 30); k > 0; --k) {
      Map item{{"id", random.range(1, 230000)},
               {"price", random.range(1, 5000000)},
               {"stack", random.range(1, 200)},
               {"available", random.range(-1, 20)}};
      if (random.chance(15))
        item.emplace_back("cost", List{Map{{"currency", random.range(1, 3000)},
                                           {"amount", random.range(1, 500)}}});
      shuffle(item, random);
      items.emplace_back(std::move(item));
    }
    Map vendor{{"npc", random.range(1, 230000)},
               {"name", random.pick(kNames)},
               {"items", std::move(items)}};
    shuffle(vendor, random);
    out.emplace_back(std::move(vendor));
  }
  return out;
}

// Always returns a list with exactly one trainer map. Its spell maps are left unshuffled.
Value trainers(Random& random) {
  List spells;
  for (std::int64_t k = random.range(2, 15); k > 0; --k)
    spells.emplace_back(Map{{"spell", random.range(1, 450000)},
                            {"cost", random.range(10, 100000)},
                            {"level", random.range(1, 80)}});
  return List{Map{{"npc", random.range(1, 230000)},
                  {"skill", random.range(1, 3000)},
                  {"spells", std::move(spells)}}};
}

Value quests(Random& random) {
  List out;
  for (std::int64_t n = random.range(1, 4); n > 0; --n) {
    List objectives;
    for (std::int64_t k = random.range(1, 3); k > 0; --k)
      objectives.emplace_back(std::string("Slay ") + std::to_string(random.range(5, 20)) + " " +
                              random.pick(kCreatures));
    Map quest{{"id", random.range(1, 85000)},  {"title", random.pick(kQuestTitles)},
              {"level", random.range(1, 80)},  {"objectives", std::move(objectives)},
              {"xp", random.range(0, 400000)}, {"rewards", item_list(random, 3)}};
    shuffle(quest, random);
    out.emplace_back(std::move(quest));
  }
  return out;
}

Value givers(Random& random) {
  List out;
  for (std::int64_t n = random.range(1, 4); n > 0; --n)
    out.emplace_back(Map{{"quest", random.range(1, 85000)},
                         {"npc", random.range(1, 230000)},
                         {"x", coordinate(random)},
                         {"y", coordinate(random)},
                         {"zone", random.pick(kZones)}});
  return out;
}

Value auctions(Random& random) {
  List out;
  for (std::int64_t n = random.range(20, 300); n > 0; --n)
    out.emplace_back(
        List{random.range(1, 230000), random.range(1, 99999999), random.range(1, 200)});
  return out;
}

Value tooltips(Random& random) {
  Map out;
  for (std::int64_t n = random.range(1, 8); n > 0; --n) {
    List lines;
    // The first line wraps an item name in colour codes.
    lines.emplace_back(std::string("|cffa335ee") + random.pick(kItems) + "|r");
    for (std::int64_t k = random.range(2, 9); k > 0; --k)
      lines.emplace_back(random.pick(kTooltipLines));
    // Integer keys are written unquoted as `[id] = `, with a list of 3 to 10 lines each.
    out.emplace_back(static_cast<std::int64_t>(random.range(1, 230000)), std::move(lines));
  }
  return out;
}

// `realm` is drawn once and stored both in `character` and at the batch level. `money` can reach
// 99999999999, which needs the 64-bit integer alternative.
Value batch(Random& random, std::int64_t time) {
  const char* realm = random.pick(kRealms);
  Map character{{"name", random.pick(kNames)},
                {"realm", realm},
                {"class", random.pick(kClasses)},
                {"race", random.pick(kRaces)},
                {"level", random.range(1, 80)},
                {"faction", random.chance(50) ? "Alliance" : "Horde"},
                {"guid", "Player-" + std::to_string(random.range(1000, 4000)) + "-0A1B2C3D"},
                {"money", random.range(0, 99999999999)},
                {"xpDelta", random.range(-3000, 3000)}};
  shuffle(character, random);
  Map b{{"realm", realm},
        {"character", std::move(character)},
        {"client", "11.0.7"},
        {"build", random.range(57000, 58000)},
        {"locale", random.chance(70) ? "enUS" : "deDE"},
        {"started", time}};
  // Most batches carry some of the kinds, in any mix.
  if (random.chance(70)) b.emplace_back("loot", loot(random, time));
  if (random.chance(50)) b.emplace_back("kills", kills(random, time));
  if (random.chance(50)) b.emplace_back("npcs", npcs(random));
  if (random.chance(25)) b.emplace_back("vendors", vendors(random));
  if (random.chance(10)) b.emplace_back("trainers", trainers(random));
  if (random.chance(30)) b.emplace_back("quests", quests(random));
  if (random.chance(30)) b.emplace_back("givers", givers(random));
  if (random.chance(15)) b.emplace_back("auctions", auctions(random));
  if (random.chance(40)) b.emplace_back("tooltips", tooltips(random));
  shuffle(b, random);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s SIZE_MB OUT [WRAPPED_OUT]\n", argv[0]);
    return 2;
  }
  // A non-numeric argument reads as 0, and the check below rejects it. The `!(x > 0)` form also
  // rejects NaN.
  const double size_mb = std::strtod(argv[1], nullptr);
  if (!(size_mb > 0)) {
    std::fprintf(stderr, "SIZE_MB must be above 0\n");
    return 2;
  }
  const auto target = static_cast<std::size_t>(size_mb * 1048576.0);

  // The fixed seed makes the same arguments always give the same bytes.
  Random random(0x5EED0001);
  // Each batch is written once; both files are made from the same texts.
  std::vector<std::pair<std::string, std::string>> batches;  // id, table text at indent 2
  std::size_t total = 0;
  std::int64_t time = 1733000000;
  // Each step advances time by 30 to 4000 seconds and emits 1 to 3 batches with that time. This
  // gives ids like `1733000123-1` and `1733000123-2`, which never repeat because time only grows.
  while (total < target) {
    time += random.range(30, 4000);
    const std::int64_t sequences = random.range(1, 3);
    for (std::int64_t seq = 1; seq <= sequences && total < target; ++seq) {
      std::string id = std::to_string(time) + "-" + std::to_string(seq);
      std::string text;
      // Written at indent 2 because each batch sits two tabs deep, under `VoviredaZazodeDB` and
      // then `batches`.
      write_value(text, batch(random, time), 2);
      // The constant 10 per entry approximates the quoting, ` = ` and `,\n` around each batch, so
      // `total` is an estimate of the file size.
      total += text.size() + id.size() + 10;
      batches.emplace_back(std::move(id), std::move(text));
    }
  }
  // Hash order: the game does not sort keys.
  for (std::size_t i = batches.size(); i > 1; --i)
    std::swap(batches[i - 1],
              batches[static_cast<std::size_t>(random.range(0, static_cast<std::int64_t>(i) - 1))]);

  // Shared by both output files. The escapes for quotes, backslash and newline are already Lua
  // source text, so they are written exactly as they stand.
  const std::string header_fields =
      "\t[\"addon\"] = \"VoviredaZazode 2.4.1 (Retail)\",\n"
      "\t[\"version\"] = 7,\n"
      "\t[\"settings\"] = {\n"
      "\t\t[\"minimap\"] = {\n\t\t\t[\"hide\"] = false,\n\t\t\t[\"angle\"] = -152.5,\n\t\t},\n"
      "\t\t[\"note\"] = \"Don't \\\"touch\\\" this \\\\ file\\nby hand\",\n"
      "\t},\n";
  const std::string trailer = "VoviredaZazodeCharDB = {\n\t[\"seen\"] = 3,\n}\n";

  std::string out;
  // Reserving the estimated total plus slack for the header and trailer lets the appends below
  // avoid repeated reallocation.
  out.reserve(total + 4096);
  out.append("\nVoviredaZazodeDB = {\n");
  out.append(header_fields);
  out.append("\t[\"batches\"] = {\n");
  for (const auto& [id, text] : batches) {
    // Each entry becomes `\t\t["<id>"] = <table>,` with the table text rendered earlier at indent
    // 2.
    out.append("\t\t[\"").append(id).append("\"] = ").append(text).append(",\n");
  }
  out.append("\t},\n}\n");
  out.append(trailer);
  if (!write_file(argv[2], out)) {
    std::perror(argv[2]);
    return 1;
  }

  if (argc == 4) {
    // Reuses `out` for the second file. Every batch is assigned into the local `B` by a function
    // that is called immediately, and the database table then refers to `B`.
    out.clear();
    out.append("local B = {}\n");
    for (const auto& [id, text] : batches)
      out.append("B[\"")
          .append(id)
          .append("\"] = (function() return ")
          .append(text)
          .append(" end)()\n");
    out.append("VoviredaZazodeDB = {\n");
    out.append(header_fields);
    out.append("\t[\"batches\"] = B,\n}\n");
    out.append(trailer);
    if (!write_file(argv[3], out)) {
      std::perror(argv[3]);
      return 1;
    }
  }
  // Reports the count even when only the first file was asked for. Both files hold the same
  // batches in the same shuffled order.
  std::printf("%zu batches\n", batches.size());
  return 0;
}
