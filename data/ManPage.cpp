// Writes the manual page tileviewer.1 from the program's own --help text, so
// the usage and the options are written once, in main/CommandLine.cpp, and
// its SETTINGS from the settings table, tiles/SettingsTable.cpp; the keys,
// the files and the environment are told here.
// Usage: tileviewer-man-page DATE OUTPUT
//        tileviewer-man-page --settings-table   (README's table, to stdout)
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "main/CommandLine.h"
#include "main/Locations.h"
#include "tiles/SettingsTable.h"

namespace {

// The help is shown as an installed program would show it, its folders under
// this stand-in home, which the page writes as "~".
const QString kHome = QStringLiteral("/~home~");

// A value a user writes in place of the word: FILE, MIN-MAX, Z/X/Y, FILE.mbtiles.
const QRegularExpression kMetavariable(
    QStringLiteral("(?<![A-Za-z0-9])[A-Z](?:[A-Z0-9/_-]*[A-Z0-9])?(?:\\.[a-z]+)?(?![A-Za-z0-9])"));
const QRegularExpression kOption(QStringLiteral("(?<![\\w-])--?[A-Za-z][\\w-]*"));

[[noreturn]] void Fail(const QString& why) {
  std::fprintf(stderr, "tileviewer-man-page: %s\n", why.toLocal8Bit().constData());
  std::exit(1);
}

QString Plain(const QString& text) {
  QString escaped = text;
  escaped.replace(u'\\', QStringLiteral("\\e"));
  return escaped;
}

// A word typed as it stands: every hyphen a minus sign.
QString Typed(const QString& text) { return Plain(text).replace(u'-', QStringLiteral("\\-")); }

// Options and the program in bold, the usage's metavariables in italics, the
// rest as it is.
QString Marked(const QString& text, const QSet<QString>& metavariables) {
  QString out;
  qsizetype at = 0;
  const auto roman = [&](qsizetype end) {
    if (end > at) out += Plain(text.mid(at, end - at));
  };
  static const QRegularExpression token(kOption.pattern() + u'|' + kMetavariable.pattern() +
                                        QStringLiteral("|\\btileviewer\\b"));
  for (const QRegularExpressionMatch& match : token.globalMatch(text)) {
    const QString word = match.captured();
    const bool option = word.startsWith(u'-');
    const bool program = word == QLatin1String("tileviewer");
    if (!option && !program && !metavariables.contains(word)) continue;
    roman(match.capturedStart());
    out += (option || program ? QStringLiteral("\\fB") : QStringLiteral("\\fI")) + Typed(word) + QStringLiteral("\\fR");
    at = match.capturedEnd();
  }
  roman(text.size());
  // A text line that starts with a dot or an apostrophe would be read as a request.
  if (out.startsWith(u'.') || out.startsWith(u'\'')) out.prepend(QStringLiteral("\\&"));
  return out;
}

// Text lines of at most 80 bytes, as manual page checkers like them; roff
// fills the paragraph again anyway.
QString Wrapped(const QString& page) {
  QString out;
  for (const QString& line : page.split(u'\n', Qt::SkipEmptyParts)) {
    QString rest = line;
    while (!rest.startsWith(u'.') && rest.toUtf8().size() > 80) {
      qsizetype cut = rest.lastIndexOf(u' ', 79);
      if (cut <= 0) break;
      out += rest.left(cut) + u'\n';
      rest = rest.mid(cut + 1);
      if (rest.startsWith(u'.') || rest.startsWith(u'\'')) rest.prepend(QStringLiteral("\\&"));
    }
    out += rest + u'\n';
  }
  return out;
}

QList<QStringList> Paragraphs(const QString& text) {
  QList<QStringList> paragraphs{{}};
  for (const QString& line : text.split(u'\n')) {
    if (line.trimmed().isEmpty()) {
      if (!paragraphs.back().isEmpty()) paragraphs.push_back({});
    } else {
      paragraphs.back() << line;
    }
  }
  if (paragraphs.back().isEmpty()) paragraphs.pop_back();
  return paragraphs;
}

// "  -h, --help    show this text" and the lines of its description under
// it, which lie deeper in: each entry, an option or an argument, as its term
// and its description.
int Indent(const QString& line) {
  int spaces = 0;
  while (spaces < line.size() && line[spaces] == u' ') ++spaces;
  return spaces;
}
bool StartsEntry(const QString& line) { return Indent(line) > 0 && Indent(line) < 8; }
bool IsOptionList(const QStringList& paragraph) { return StartsEntry(paragraph.front()); }

QString OptionEntries(const QStringList& paragraph, const QSet<QString>& metavariables) {
  QString out;
  static const QRegularExpression gap(QStringLiteral("\\S( {2,})\\S"));
  for (const QString& line : paragraph) {
    const QString trimmed = line.trimmed();
    if (StartsEntry(line)) {
      const QRegularExpressionMatch split = gap.match(trimmed);
      const QString term = split.hasMatch() ? trimmed.left(split.capturedStart(1)) : trimmed;
      out += QStringLiteral(".TP\n") + Marked(term, metavariables) + u'\n';
      if (split.hasMatch()) out += Marked(trimmed.mid(split.capturedEnd(1)), metavariables) + u'\n';
    } else {
      out += Marked(trimmed, metavariables) + u'\n';
    }
  }
  return out;
}

// "On this machine (installed):" and its "  settings  PATH" lines: each
// path, the stand-in home written as "~", with what it holds.
QString FileEntries(const QStringList& paragraph) {
  QString out;
  static const QRegularExpression entry(QStringLiteral("^\\s*(\\S+) {2,}(.+)$"));
  for (const QString& line : paragraph.mid(1)) {
    const QRegularExpressionMatch match = entry.match(line);
    if (!match.hasMatch()) {
      out += Marked(line.trimmed(), {}) + u'\n';
      continue;
    }
    QString path = match.captured(2).trimmed();
    if (path.startsWith(kHome)) path = u'~' + path.mid(kHome.size());
    out += QStringLiteral(".TP\n\\fI") + Plain(path) + QStringLiteral("\\fR\nthe ") + Plain(match.captured(1)) + u'\n';
  }
  return out;
}

// A paragraph of text; the first under a heading needs no .PP.
QString Prose(const QStringList& paragraph, const QSet<QString>& metavariables, bool first) {
  QString out = first ? QString() : QStringLiteral(".PP\n");
  for (const QString& line : paragraph) out += Marked(line.trimmed(), metavariables) + u'\n';
  return out;
}

// A term and its description, each line of the description as it stands.
QString Entry(const QString& term, const QString& description) {
  return QStringLiteral(".TP\n") + term + u'\n' + Marked(description, {}) + u'\n';
}
QString Bold(const QString& word) { return QStringLiteral("\\fB") + Typed(word) + QStringLiteral("\\fR"); }
QString Italic(const QString& word) { return QStringLiteral("\\fI") + Typed(word) + QStringLiteral("\\fR"); }

// The mouse and the keys of the main window.
QString KeysSection() {
  const struct {
    const char* keys;
    const char* does;
  } keys[] = {
      {"Drag", "with the left button moves the map."},
      {"Mouse wheel", "zooms one level about the point under the pointer, which stays under it."},
      {"+, -", "zoom one level in or out about the middle of the map, within levels 5 to 18."},
      {"Arrow keys", "move the view one tile, no further than the edge of the world."},
      {"Right click", "on a tile makes it the centre tile."},
      {"Left click", "marks or unmarks the cell under the pointer while ViewTileRect is on."},
      {"Ctrl+C", "copies the latitude and longitude under the pointer, or of the middle of the map, "
                 "as \"35.681236, 139.767125\"."},
      {"Ctrl+G", "goes to a place typed as latitude and longitude or as a tile z/x/y."},
      {"Ctrl+O", "opens an MBTiles file as a layer after the others, read only."},
      {"Ctrl+K", "opens the cache dialog: the cache folder, each layer's tiles, size and oldest tile, clearing a "
                 "layer or the tiles older than a number of days, and the size limit."},
      {"F5", "asks the servers after every tile in view at once, whatever its age."},
  };
  const struct {
    const char* control;
    const char* does;
  } toolBar[] = {
      {"ZoomUp, ZoomDown", "zoom one level about the middle of the map, as + and - do."},
      {"ViewTileRect", "draws the tile boundaries and the marked cells, and enables Cash."},
      {"NextLevelRect", "splits every tile into the four tiles of the next level, to be marked one by one."},
      {"Cash", "downloads every tile under the marked cells for the levels ticked in the level dialog, with a "
               "progress dialog that can stop it; greyed on the layers whose servers forbid area downloads."},
      {"The layer list", "switches layers; the layer, the place and the level are kept for the next start."},
      {"The credit link", "credits the layer shown and opens its terms of use."},
  };
  QString out = QStringLiteral(".SH KEYS\nIn the main window:\n");
  for (const auto& key : keys) out += Entry(Bold(QString::fromUtf8(key.keys)), QString::fromUtf8(key.does));
  out += QStringLiteral(".PP\nOn the tool bar:\n");
  for (const auto& control : toolBar)
    out += Entry(Bold(QString::fromUtf8(control.control)), QString::fromUtf8(control.does));
  return out;
}

// Every key of the settings table, section by section.
QString SettingsSection() {
  QString out = QStringLiteral(
      ".SH SETTINGS\n"
      "The settings file (see \\fBFILES\\fR) is UTF-8, in sections of \\fIkey\\fR=\\fIvalue\\fR lines. "
      "A number outside its bounds, or one that is no whole number, is said once at start and its default used; "
      "an empty value, like a missing key, is the default. "
      "Numbers are decimal, or hexadecimal after 0x or $. "
      "The viewer writes [View] and [Form] at its close; the other sections are only read.\n");
  for (const QString& section : setting::Sections()) {
    out += QStringLiteral(".SS \"[%1]\"\n").arg(Plain(section));
    if (section == QLatin1String("LayerN"))
      out += QStringLiteral("A tile source of one's own: [Layer1], [Layer2], ..., read in number order up to the "
                            "first number missing and listed after the built-in layers.\n");
    for (const setting::Key& key : setting::Keys()) {
      if (key.section != section) continue;
      out += QStringLiteral(".TP\n") + Bold(key.key) + u'\n' + Marked(key.text, {}) + QStringLiteral(" (") +
             Typed(key.bounds) + QStringLiteral("; default ") + Typed(key.def) + QStringLiteral(").\n");
    }
  }
  return out;
}

// What the program reads of its environment, directly or through Qt.
QString EnvironmentSection() {
  const struct {
    const char* name;
    const char* does;
  } variables[] = {
      {"QT_QPA_PLATFORM", "Qt's window system platform (xcb, wayland, offscreen for none). When it is set the "
                          "viewer leaves the display to Qt."},
      {"DISPLAY, WAYLAND_DISPLAY", "the display the window is shown on. With neither set, and no QT_QPA_PLATFORM, "
                                   "the viewer says there is no display and exits with 1; --help, --version and "
                                   "--export-mbtiles need none."},
      {"XDG_CONFIG_HOME", "where an installed viewer's settings file lies, in tileviewer/ below it; "
                          "~/.config when unset."},
      {"XDG_DATA_HOME", "where an installed viewer's cache lies, in tileviewer/Maps below it; "
                        "~/.local/share when unset."},
      {"HOME", "the home folder those two are taken from."},
      {"LC_ALL, LC_MESSAGES, LANG", "the locale: the language of Qt's standard buttons and file dialogs, and how "
                                    "the dialogs group digits and write the decimal point."},
      {"http_proxy, https_proxy, ALL_PROXY", "not used: tiles are always fetched directly from their servers."},
  };
  QString out = QStringLiteral(".SH ENVIRONMENT\n");
  for (const auto& variable : variables) {
    QString names;
    for (const QString& name : QString::fromUtf8(variable.name).split(QStringLiteral(", ")))
      names += (names.isEmpty() ? QString() : QStringLiteral(", ")) + Bold(name);
    out += QStringLiteral(".TP\n") + names + u'\n' + Marked(QString::fromUtf8(variable.does), {}) + u'\n';
  }
  return out;
}

// The files besides the settings and the cache, which lie in the cache folder.
QString CacheFileEntries(QString cacheRoot) {
  if (cacheRoot.startsWith(kHome)) cacheRoot = u'~' + cacheRoot.mid(kHome.size());
  return Entry(Italic(cacheRoot + QStringLiteral("/tileindex.db")),
               QStringLiteral("what the tile files cannot hold: validators, expiry, when a tile was last shown, "
                              "whether an area download stored it. SQLite; a missing or damaged one is made anew.")) +
         Entry(Italic(cacheRoot + QStringLiteral("/download-YYYYMMDD-HHMMSS.log")),
               QStringLiteral("the whole log of an area download, named by its start."));
}

QString Page(const QString& date) {
  const QString usage = UsageText();
  LocationInputs inputs;
  inputs.programPath = QStringLiteral("/usr/bin/tileviewer");
  inputs.installedDirs = {QStringLiteral("/usr/bin")};
  inputs.configDir = kHome + QStringLiteral("/.config/tileviewer");
  inputs.dataDir = kHome + QStringLiteral("/.local/share/tileviewer");
  inputs.canWrite = [](const QString&) { return false; };
  const FileLocations where = LocateFiles(inputs);
  const QString help = HelpText(where, where.cacheRoot);
  if (!help.startsWith(usage)) Fail(QStringLiteral("the help does not start with the usage"));

  QStringList forms;
  for (const QString& line : usage.split(u'\n', Qt::SkipEmptyParts))
    forms << line.trimmed().remove(QRegularExpression(QStringLiteral("^usage:\\s*")));
  QSet<QString> metavariables;
  for (const QString& form : forms)
    for (const QRegularExpressionMatch& match : kMetavariable.globalMatch(form)) metavariables << match.captured();

  // After the usage: what the program is, the options, the folders and what
  // decides them, in that order.
  QList<QStringList> paragraphs = Paragraphs(help.mid(usage.size()));
  if (paragraphs.isEmpty() || IsOptionList(paragraphs.front())) Fail(QStringLiteral("the help says not what the program is"));
  QString what = paragraphs.front().join(u' ').simplified();
  if (what.endsWith(u'.')) what.chop(1);
  what.remove(QRegularExpression(QStringLiteral("^(A|An) ")));

  QString description, options, files;
  bool seenOptions = false, seenFiles = false;
  for (const QStringList& paragraph : paragraphs) {
    // The help's summary of the settings: the page has them all.
    if (paragraph.front().startsWith(QLatin1String("Settings "))) continue;
    if (paragraph.join(u'\n').contains(kHome)) {
      seenFiles = true;
      files += FileEntries(paragraph);
    } else if (seenFiles) {
      files += Prose(paragraph, metavariables, files.isEmpty());
    } else if (IsOptionList(paragraph)) {
      seenOptions = true;
      options += OptionEntries(paragraph, metavariables);
    } else if (seenOptions) {
      options += Prose(paragraph, metavariables, options.isEmpty());
    } else {
      description += Prose(paragraph, metavariables, description.isEmpty());
    }
  }
  if (options.isEmpty()) Fail(QStringLiteral("the help lists no options"));

  QString page = QStringLiteral(".TH TILEVIEWER 1 \"%1\" \"tileviewer %2\" \"User Commands\"\n").arg(date, QStringLiteral(TILEVIEWER_VERSION));
  page += QStringLiteral(".SH NAME\ntileviewer \\- ") + Plain(what) + u'\n';
  page += QStringLiteral(".SH SYNOPSIS\n") + Marked(forms.front(), metavariables) + u'\n';
  for (const QString& form : forms.mid(1)) page += QStringLiteral(".br\n") + Marked(form, metavariables) + u'\n';
  page += QStringLiteral(".SH DESCRIPTION\n") + description;
  page += QStringLiteral(".SH OPTIONS\n") + options;
  page += KeysSection();
  page += SettingsSection();
  page += EnvironmentSection();
  if (files.isEmpty()) Fail(QStringLiteral("the help says not where the files lie"));
  page += QStringLiteral(".SH FILES\n") + files + QStringLiteral(".PP\nIn the cache folder:\n") +
          CacheFileEntries(where.cacheRoot);
  return Wrapped(page);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && QByteArray(argv[1]) == "--settings-table") {
    std::fputs(setting::MarkdownTable().toUtf8().constData(), stdout);
    return 0;
  }
  if (argc != 3) Fail(QStringLiteral("usage: tileviewer-man-page DATE OUTPUT | --settings-table"));
  const QByteArray bytes = Page(QString::fromLocal8Bit(argv[1])).toUtf8();
  QFile out(QString::fromLocal8Bit(argv[2]));
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) Fail(out.fileName() + QStringLiteral(": ") + out.errorString());
  if (out.write(bytes) != bytes.size() || !out.flush()) Fail(out.fileName() + QStringLiteral(": ") + out.errorString());
  return 0;
}
