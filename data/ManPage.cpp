// Writes the manual page tileviewer.1 from the program's own --help text, so
// the usage and the options are written once, in main/CommandLine.cpp.
// Usage: tileviewer-man-page DATE OUTPUT
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "main/CommandLine.h"
#include "main/Locations.h"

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
  if (!files.isEmpty()) page += QStringLiteral(".SH FILES\n") + files;
  return Wrapped(page);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail(QStringLiteral("usage: tileviewer-man-page DATE OUTPUT"));
  const QByteArray bytes = Page(QString::fromLocal8Bit(argv[1])).toUtf8();
  QFile out(QString::fromLocal8Bit(argv[2]));
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) Fail(out.fileName() + QStringLiteral(": ") + out.errorString());
  if (out.write(bytes) != bytes.size() || !out.flush()) Fail(out.fileName() + QStringLiteral(": ") + out.errorString());
  return 0;
}
