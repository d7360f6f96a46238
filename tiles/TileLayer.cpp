/*
 * Turns the settings file into what tile fetching and caching need: the server and cache settings,
 * the HTTP client's options, and the table of map layers. Settings start from the defaults in
 * their structs; a value read replaces its default only after passing a check, and a refused one
 * is told through the caller's report function. The layer table is built from server settings
 * already read: built-in rows at fixed places, then the user's own layers appended, so that an
 * index into the built-in part keeps its meaning. Credits and bulk download refusals are worked
 * out while the table is built and travel with each layer. Apart from constant lists and patterns,
 * no state is kept between calls.
 */
#include "tiles/TileLayer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <cstdint>
#include <limits>

#include "platform/IniFile.h"
#include "tiles/Levels.h"
#include "tiles/TileGeometry.h"

namespace {

const QString kServers = QStringLiteral("Servers");

// Digits are checked one by one because toInt alone would also take a sign or surrounding blanks.
// Five digits at most keep the number well within int: "65536" gets as far as the range check and
// fails there, "0" fails there too, and "080" passes as 80.
bool IsValidPort(const QString& text) {
  if (text.isEmpty() || text.size() > 5) return false;
  for (QChar c : text)
    if (c < u'0' || c > u'9') return false;
  const int port = text.toInt();
  return port >= 1 && port <= 65535;
}

// A label is 1 to 63 characters: one letter or digit, then optionally up to 61 more characters and
// a closing letter or digit, so a hyphen can stand only inside. The lookahead bounds the whole
// name to 253 characters and refuses an empty one, which is what ":80" leaves as its host.
bool IsHostName(const QString& text) {
  // Names made of dot-separated labels of letters, digits and hyphens; a
  // dotted IPv4 address is such a name too.
  static const QRegularExpression name(
      QStringLiteral("^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)"
                     "(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
  return name.match(text).hasMatch();
}

// Looks at the brackets, the characters and the length only, not at how the groups are arranged.
// The shortest text that fits is "[::]".
bool IsBracketedIpv6(const QString& text) {
  static const QRegularExpression ipv6(QStringLiteral("^\\[[0-9A-Fa-f:.]{2,45}\\]$"));
  return ipv6.match(text).hasMatch();
}

// A plain space (0x20) is not counted; tabs and line breaks are. Callers that refuse blanks as
// well, such as TemplateProblem, test for them separately.
bool HasControlCharacters(const QString& text) {
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
  return false;
}

// A number setting within its bounds, or its default, said once. section:
// the one read, where the table's stands for several.
template <class Value>
void ReadNumber(const platform::IniFile& settings, const QString& section, const setting::Number& number, Value& value,
                const std::function<void(const QString&)>& report) {
  // value goes in as the default and comes out as the result, so a caller must have set it to the
  // default first. The cast brings the result back to the setting's own type, which has to be wide
  // enough for number.most.
  value = static_cast<Value>(platform::ReadBoundedInteger(settings, section, QLatin1String(number.key), value,
                                                          number.least, number.most, report));
}

}  // namespace

// An IPv6 address needs its brackets, since its own colons could not be told from the port's.
// "[::1]:8080" has its bracket at 4 and a colon at 5, so the port is "8080"; a bare "::1" is split
// at its first colon, leaving ":1" as the port, which is refused. A colon with nothing after it is
// refused too.
bool IsHostWithOptionalPort(const QString& text) {
  QString host = text;
  QString port;
  if (host.startsWith(u'[')) {
    const qsizetype close = host.indexOf(u']');
    if (close < 0) return false;
    if (close + 1 < host.size()) {
      if (host.at(close + 1) != u':') return false;
      port = host.mid(close + 2);
      if (!IsValidPort(port)) return false;
    }
    return IsBracketedIpv6(host.left(close + 1));
  }
  const qsizetype colon = host.indexOf(u':');
  if (colon >= 0) {
    port = host.mid(colon + 1);
    host = host.left(colon);
    if (!IsValidPort(port)) return false;
  }
  return IsHostName(host);
}

ServerSettings ReadServerSettings(const platform::IniFile& settings,
                                  const std::function<void(const QString&)>& report) {
  ServerSettings servers;
  auto readHost = [&](const QString& key, QString& value) {
    // The current value is passed as the fallback, so a key left out yields the built-in host,
    // which then goes through the same check as one typed in.
    const QString text = settings.ReadString(kServers, key, value);
    if (IsHostWithOptionalPort(text)) {
      value = text;
      return;
    }
    report(QStringLiteral("設定 %1 の %2 の値「%3」はホスト名（:ポート番号）ではありません。%4 を使います")
               .arg(kServers, key, text, value));
  };
  readHost(QStringLiteral("GsiHost"), servers.gsiHost);
  readHost(QStringLiteral("OsmHost"), servers.osmHost);
  readHost(QStringLiteral("TopoHost"), servers.topoHost);

  const QString terms = settings.ReadString(kServers, QStringLiteral("TermsUrl"), servers.termsUrl);
  const QUrl termsUrl(terms, QUrl::StrictMode);
  // Only web pages: the address is handed to the desktop, which would also
  // open local files or programs for other schemes.
  if (termsUrl.isValid() && (termsUrl.scheme() == u"https" || termsUrl.scheme() == u"http") &&
      !termsUrl.host().isEmpty()) {
    servers.termsUrl = terms;
  } else {
    report(QStringLiteral("設定 %1 の TermsUrl の値「%2」は http または https のアドレスではありません。%3 を使います")
               .arg(kServers, terms, servers.termsUrl));
  }

  servers.caFile = settings.ReadString(kServers, QStringLiteral("CaFile"), servers.caFile);
  // Said at start, with the system's reason; otherwise every cell would only
  // say that no certificate was trusted.
  if (!servers.caFile.isEmpty()) {
    QFile ca(servers.caFile);
    // Folders are tested for apart from open so that they get a plain reason of their own. This
    // only reports: the path stays in servers.caFile and reaches the HTTP options unchanged.
    if (!ca.open(QIODevice::ReadOnly) || QFileInfo(servers.caFile).isDir())
      report(QStringLiteral("設定 %1 の CaFile のファイル %2 を読めません: %3")
                 .arg(kServers, QDir::toNativeSeparators(servers.caFile),
                      QFileInfo(servers.caFile).isDir() ? QStringLiteral("Is a directory") : ca.errorString()));
  }

  const QString agent = settings.ReadString(kServers, QStringLiteral("UserAgent"), servers.userAgent);
  // The agent is sent within a header line, where a line break would end the value early. The
  // message leaves the refused text out and names only the agent used instead.
  if (!agent.isEmpty() && !HasControlCharacters(agent)) {
    servers.userAgent = agent;
  } else {
    report(QStringLiteral("設定 %1 の UserAgent の値は使えません。%2 を使います").arg(kServers, servers.userAgent));
  }
  // value is auto& because maxTileBytes is a qint64 while the other numbers are ints; ReadNumber
  // is instantiated for either.
  const auto number = [&](const setting::Number& key, auto& value) { ReadNumber(settings, kServers, key, value, report); };
  number(setting::ConnectTimeout, servers.connectTimeoutSeconds);
  number(setting::StallTimeout, servers.stallTimeoutSeconds);
  number(setting::TransferTimeout, servers.transferTimeoutSeconds);
  number(setting::MaxTileBytes, servers.maxTileBytes);
  // Politeness toward each tile server, whatever the view or the worker ask.
  number(setting::MaxConnections, servers.maxConnections);
  number(setting::MaxRequests, servers.maxRequests);
  return servers;
}

CacheSettings ReadCacheSettings(const platform::IniFile& settings,
                                const std::function<void(const QString&)>& report) {
  CacheSettings cache;
  const QString section = QStringLiteral("Cache");
  // The section comes from the key itself rather than from the constant above, because MemoryMB is
  // kept under [View] while its neighbours are under [Cache].
  const auto number = [&](const setting::Number& key, int& value) {
    ReadNumber(settings, QLatin1String(key.section), key, value, report);
  };
  number(setting::ConfirmTiles, cache.confirmTiles);
  // Trimmed so that a value of blanks alone counts as empty, which stands for the default place.
  cache.root = settings.ReadString(section, QStringLiteral("Root"), QString()).trimmed();
  number(setting::MemoryMB, cache.memoryMB);
  number(setting::MinAgeDays, cache.minAgeDays);
  number(setting::MaxAgeDays, cache.maxAgeDays);
  const CacheSettings defaults;
  // Each age can be within its own bounds and the pair still contradict itself, so this has to
  // come after both reads. A minimum of 30 with a maximum of 10 sets both back, since replacing
  // just one could leave the pair in the wrong order; equal ages are allowed. The message is built
  // before the two are overwritten, so that it shows the values read.
  if (cache.maxAgeDays < cache.minAgeDays) {
    report(QStringLiteral("設定 %1 の MaxAgeDays の値 %2 が MinAgeDays の値 %3 より小さいため、%4 と %5 を使います")
               .arg(section)
               .arg(cache.maxAgeDays)
               .arg(cache.minAgeDays)
               .arg(defaults.minAgeDays)
               .arg(defaults.maxAgeDays));
    cache.minAgeDays = defaults.minAgeDays;
    cache.maxAgeDays = defaults.maxAgeDays;
  }
  number(setting::MaxSizeMB, cache.maxSizeMB);
  return cache;
}

FreshnessBounds BoundsOf(const CacheSettings& cache) { return {cache.minAgeDays, cache.maxAgeDays}; }

// Copies field by field, so a new server setting has no effect on requests until it is passed on
// here. The limit on a tile's size becomes the client's limit on any answer's body.
platform::HttpOptions HttpOptionsFor(const ServerSettings& servers) {
  platform::HttpOptions options;
  options.userAgent = servers.userAgent;
  options.caFile = servers.caFile;
  options.connectTimeoutSeconds = servers.connectTimeoutSeconds;
  options.stallTimeoutSeconds = servers.stallTimeoutSeconds;
  options.transferTimeoutSeconds = servers.transferTimeoutSeconds;
  options.maxBodyBytes = servers.maxTileBytes;
  options.maxConnectionsPerHost = servers.maxConnections;
  options.maxRequestsPerHost = servers.maxRequests;
  return options;
}

// The order must match the rows in MakeLayerTable, which takes names by index; at least
// BuiltInLayerCount entries are needed, or at() there goes out of range.
const QStringList& LayerNames() {
  static const QStringList names = {
      QStringLiteral("標準地図"), QStringLiteral("淡色地図"),      QStringLiteral("English"),
      QStringLiteral("白地図"),   QStringLiteral("写真"),          QStringLiteral("Vector風"),
      QStringLiteral("dem"),      QStringLiteral("dem_png"),       QStringLiteral("OpenStreetMap"),
      QStringLiteral("OpenStreetTopoMap"),
  };
  return names;
}

LayerTable MakeLayerTable(const ServerSettings& servers) {
  const QString gsi = QStringLiteral("https://%1/xyz/").arg(servers.gsiHost);
  const QString osm = QStringLiteral("https://%1/").arg(servers.osmHost);
  const QString topo = QStringLiteral("https://%1/").arg(servers.topoHost);
  // shownBy is an index into the table being built; left at -1, the layer draws its own tiles. The
  // "/" put before dir is what FolderOf takes off again.
  auto at = [](int minZoom, int maxZoom, const QString& base, const char* ext, const char* dir, int shownBy = -1) {
    TileLayer layer;
    layer.MinZoom = minZoom;
    layer.MaxZoom = maxZoom;
    layer.BaseUrl = base;
    layer.FileExt = QString::fromLatin1(ext);
    layer.SubDir = QStringLiteral("/") + QString::fromLatin1(dir);
    layer.ShownBy = shownBy;
    return layer;
  };
  LayerTable layers{
      at(5, 18, gsi + "std/", ".png", "std"),
      at(5, 18, gsi + "pale/", ".png", "pale"),
      at(5, 11, gsi + "english/", ".png", "english"),
      at(5, 14, gsi + "blank/", ".png", "blank"),
      at(5, 18, gsi + "seamlessphoto/", ".jpg", "Jpg"),
      // Vector tiles and elevation as text: the standard map stands in.
      at(4, 17, gsi + "experimental_bvmap/", ".pbf", "bvmap", 0),
      at(4, 14, gsi + "dem/", ".txt", "dem", 0),
      at(4, 14, gsi + "dem_png/", ".png", "dem_png"),
      at(4, 18, osm, ".png", "osm_png"),
      at(4, 17, topo, ".png", "osmtopo"),
  };
  for (int i = 0; i < BuiltInLayerCount; ++i) {
    TileLayer& layer = layers[static_cast<size_t>(i)];
    layer.Name = LayerNames().at(i);
    layer.Credit = CreditOf(i, servers);
    // Left empty, BulkRefusal means that area downloads are allowed, so the text is set only where
    // the host in use forbids them. Pointing OsmHost at another server therefore lifts the
    // refusal.
    if (ForbidsBulkDownload(i, servers)) layer.BulkRefusal = BulkDownloadRefusal(i);
  }
  return layers;
}

LayerTable MakeLayerTable(const ServerSettings& servers, const platform::IniFile& settings,
                          const std::function<void(const QString&)>& report) {
  LayerTable layers = MakeLayerTable(servers);
  QStringList taken;
  // The built-in folders are handed over as taken, so that no layer of the user's can share a
  // cache folder with one of them and mix its tiles in.
  for (const TileLayer& layer : layers) taken << FolderOf(layer);
  for (TileLayer& own : ReadOwnLayers(settings, taken, report)) layers.push_back(std::move(own));
  return layers;
}

namespace {

const QString kZ = QStringLiteral("{z}");
const QString kX = QStringLiteral("{x}");
const QString kY = QStringLiteral("{y}");

// The file extension of a tile address template, from its path after {y},
// lower-cased; empty when it is none the picture check knows.
QString PictureExtensionOf(const QString& urlTemplate) {
  // Relies on {y} being present: without it indexOf gives -1 and the path would start at a
  // meaningless place. TemplateProblem therefore counts the placeholders before it calls this.
  const qsizetype y = urlTemplate.indexOf(kY);
  QString path = urlTemplate.mid(y + kY.size());
  // The query goes first, as it may hold dots of its own: for "{y}@2x.PNG?v=1.2" the path is cut
  // to "@2x.PNG", and the last dot then gives ".png".
  const qsizetype end = path.indexOf(QRegularExpression(QStringLiteral("[?#]")));
  if (end >= 0) path.truncate(end);
  const qsizetype dot = path.lastIndexOf(u'.');
  if (dot < 0) return {};
  const QString ext = path.mid(dot).toLower();
  return ext == u".png" || ext == u".jpg" || ext == u".jpeg" ? ext : QString();
}

QString Substituted(const QString& urlTemplate, const TileKey& tile) {
  // Numbers hold no braces, so no replacement can make another placeholder.
  return QString(urlTemplate)
      .replace(kZ, QString::number(tile.zoom))
      .replace(kX, QString::number(tile.column))
      .replace(kY, QString::number(tile.row));
}

// The template checked as the address of one tile.
QUrl SampleTileUrl(const QString& urlTemplate) { return QUrl(Substituted(urlTemplate, {5, 28, 12}), QUrl::StrictMode); }

// What is wrong with a tile address template; empty when nothing.
QString TemplateProblem(const QString& text) {
  if (!text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) return QStringLiteral("https のアドレスではありません");
  if (HasControlCharacters(text) || text.contains(u' ')) return QStringLiteral("空白や制御文字を含みます");
  // Exactly one of each: a missing number would give many tiles the same address, and the steps
  // below look up {y} by its first occurrence.
  for (const QString& placeholder : {kZ, kX, kY})
    if (text.count(placeholder) != 1) return QStringLiteral("%1 を一つだけ含むものではありません").arg(placeholder);
  // Braces are not allowed in a strictly parsed address, so a filled-in sample is checked instead
  // of the template. A further placeholder such as "{s}" stays in the sample and makes it invalid.
  const QUrl sample = SampleTileUrl(text);
  if (!sample.isValid() || sample.host().isEmpty()) return QStringLiteral("正しいアドレスになりません");
  const qsizetype pathEnd = text.indexOf(QRegularExpression(QStringLiteral("[?#]")));
  if (pathEnd >= 0 && text.indexOf(kY) > pathEnd) return QStringLiteral("{y} がアドレスのパスにありません");
  if (PictureExtensionOf(text).isEmpty())
    return QStringLiteral("{y} の後のパスが .png、.jpg、.jpeg のいずれかで終わっていません");
  return {};
}

// The host test is needed besides isValid: "http:page" parses as a valid address but names no
// server.
bool IsWebAddress(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && (url.scheme() == u"https" || url.scheme() == u"http") && !url.host().isEmpty();
}

}  // namespace

QString OwnTileUrl(const QString& urlTemplate, const TileKey& tile) { return Substituted(urlTemplate, tile); }

std::vector<TileLayer> ReadOwnLayers(const platform::IniFile& settings, const QStringList& taken,
                                     const std::function<void(const QString&)>& report) {
  std::vector<TileLayer> layers;
  // Compared without case: on some file systems "JPG" is the photo layer's
  // "Jpg". A set, so that a thousand sections cost a thousand look-ups.
  QSet<QString> folders;
  for (const QString& folder : taken) folders.insert(folder.toCaseFolded());
  // No dot or separator fits the pattern, so a name is always a single folder directly below the
  // cache root.
  static const QRegularExpression folderName(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
  // With sections 1, 2 and 4, the loop ends at 3 and Layer4 is not read. A refused section is
  // passed over with continue instead, so the ones after it still count. The upper bound keeps
  // ++number from overflowing.
  for (int number = 1; number < std::numeric_limits<int>::max(); ++number) {
    const QString section = QStringLiteral("Layer%1").arg(number);
    if (!settings.HasSection(section)) break;
    const auto read = [&](const char* key) { return settings.ReadString(section, QLatin1String(key), QString()); };
    // Only reports; each call is followed by continue, which is what drops the section and keeps
    // it to one such message.
    const auto wrong = [&](const char* key, const QString& value, const QString& why) {
      report(QStringLiteral("設定 [%1] の %2 の値「%3」は使えません（%4）。このレイヤーは使いません")
                 .arg(section, QLatin1String(key), value, why));
    };
    TileLayer layer;
    layer.Name = read("Name");
    if (layer.Name.isEmpty() || HasControlCharacters(layer.Name)) {
      wrong("Name", layer.Name, QStringLiteral("レイヤーの一覧に出す名前が要ります"));
      continue;
    }
    layer.UrlTemplate = read("Url");
    if (const QString problem = TemplateProblem(layer.UrlTemplate); !problem.isEmpty()) {
      wrong("Url", layer.UrlTemplate, problem);
      continue;
    }
    const QString folder = read("Folder");
    if (!folderName.match(folder).hasMatch()) {
      wrong("Folder", folder, QStringLiteral("英数字と - と _ の 1 から 64 文字ではありません"));
      continue;
    }
    // Checked after the pattern, so the names compared are plain ASCII. The set also holds the
    // folders of own layers accepted earlier, so of two sections with the same folder the first
    // wins.
    if (folders.contains(folder.toCaseFolded())) {
      wrong("Folder", folder, QStringLiteral("ほかのレイヤーのフォルダーです"));
      continue;
    }
    layer.Credit.text = read("Credit");
    if (HasControlCharacters(layer.Credit.text)) {
      wrong("Credit", layer.Credit.text, QStringLiteral("制御文字を含みます"));
      continue;
    }
    // The name has already passed the same control character check, so it can stand in for the
    // credit as it is.
    if (layer.Credit.text.isEmpty()) layer.Credit.text = layer.Name;
    layer.Credit.url = read("CreditUrl");
    // Handed to the desktop, which would also open local files or programs for other schemes.
    if (!layer.Credit.url.isEmpty() && !IsWebAddress(layer.Credit.url)) {
      wrong("CreditUrl", layer.Credit.url, QStringLiteral("http または https のアドレスではありません"));
      continue;
    }
    // Numbers have defaults, so a wrong one is said and its default used; the layer
    // stays. Read last, so that a section left out says only why.
    int zoom = static_cast<int>(setting::LayerMaxZoom.def);
    ReadNumber(settings, section, setting::LayerMaxZoom, zoom, report);
    int bulk = static_cast<int>(setting::LayerBulk.def);
    ReadNumber(settings, section, setting::LayerBulk, bulk, report);
    layer.MinZoom = 5;
    layer.MaxZoom = zoom;
    layer.BaseUrl = QStringLiteral("https://%1/").arg(SampleTileUrl(layer.UrlTemplate).authority());
    layer.FileExt = PictureExtensionOf(layer.UrlTemplate);
    layer.SubDir = u'/' + folder;
    // Downloads of an area have to be granted: any value but 1 leaves the layer with a refusal
    // that names its section.
    if (bulk != 1) layer.BulkRefusal = OwnLayerBulkRefusal(section);
    // Entered only once the section is accepted, so a refused section does not block its folder
    // name for a later one.
    folders.insert(folder.toCaseFolded());
    layers.push_back(std::move(layer));
  }
  return layers;
}

QString OsmCopyrightUrl() { return QStringLiteral("https://www.openstreetmap.org/copyright"); }

QString OsmTilePolicyUrl() { return QStringLiteral("https://operations.osmfoundation.org/policies/tiles/"); }

QString TopoAboutUrl() { return QStringLiteral("https://opentopomap.org/about"); }

// The credit follows the layer, not the host: with OsmHost set to a server of one's own, the map
// data is still credited to OpenStreetMap. Only the default case uses a page from the settings.
LayerCredit CreditOf(int layerIndex, const ServerSettings& servers) {
  switch (layerIndex) {
    case OsmLayerIndex:
      return {QStringLiteral("© OpenStreetMap contributors"), OsmCopyrightUrl()};
    case TopoLayerIndex:
      // OpenTopoMap's maps are drawn from OpenStreetMap's data: both are
      // credited, one a line, so that the credit fits the tool bar.
      return {QStringLiteral("© OpenTopoMap (CC-BY-SA)\n© OpenStreetMap contributors"), TopoAboutUrl()};
    default:
      return {QStringLiteral("国土地理院 地理院タイル"), servers.termsUrl};
  }
}

bool IsPublicOsmHost(const ServerSettings& servers) {
  // Any name of OpenStreetMap's own servers (the default, the older a., b.
  // and c. names), with a port or not, in any case, with the root's dot or not.
  QString host = servers.osmHost.section(u':', 0, 0).toLower();
  if (host.endsWith(u'.')) host.chop(1);
  // The suffix is compared with its leading dot, so "myopenstreetmap.org" does not match.
  // "A.Tile.OpenStreetMap.org:443" is reduced to "a.tile.openstreetmap.org" and does.
  return host == QLatin1String("openstreetmap.org") || host.endsWith(QLatin1String(".openstreetmap.org"));
}

bool ForbidsBulkDownload(int layerIndex, const ServerSettings& servers) {
  switch (layerIndex) {
    case OsmLayerIndex:
      return IsPublicOsmHost(servers);
    case TopoLayerIndex: {
      // OpenTopoMap's own servers (tile., a.tile., ...) offer no bulk
      // downloads and throttle them; names read as OpenStreetMap's are.
      QString host = servers.topoHost.section(u':', 0, 0).toLower();
      if (host.endsWith(u'.')) host.chop(1);
      return host == QLatin1String("opentopomap.org") || host.endsWith(QLatin1String(".opentopomap.org"));
    }
    // Also reached by indexes past the built-ins: layers of one's own are judged by their Bulk
    // setting in ReadOwnLayers, not here.
    default:
      return false;
  }
}

// Does not check whether a refusal applies: every index but TopoLayerIndex gets OpenStreetMap's
// text, so ForbidsBulkDownload has to be asked first.
QString BulkDownloadRefusal(int layerIndex) {
  if (layerIndex == TopoLayerIndex) {
    return QStringLiteral("OpenTopoMap の公開タイルサーバーは一括ダウンロードに対応しておらず、大量の取得は制限されると"
                          "運営者が公表しています。ダウンロードは行いません（設定 TopoHost に自前のタイルサーバーを指定すれば"
                          "取得できます）。\n%1")
        .arg(TopoAboutUrl());
  }
  return QStringLiteral("OpenStreetMap の公開タイルサーバーからは、オフライン用に範囲をまとめてダウンロードすることが"
                        "利用規約で禁じられています。ダウンロードは行いません（設定 OsmHost に自前のタイルサーバーを指定すれば"
                        "取得できます）。\n%1")
      .arg(OsmTilePolicyUrl());
}

QString OwnLayerBulkRefusal(const QString& section) {
  return QStringLiteral("このレイヤーのタイルサーバーは一括ダウンロードを許可していません。"
                        "許可されている場合は設定 [%1] に Bulk=1 を書いてください")
      .arg(section);
}

// For a layer without a cache folder SubDir is empty, and so is the result.
QString FolderOf(const TileLayer& layer) { return layer.SubDir.mid(1); }

// An empty folder matches nothing; without that test it would find a layer that has no cache
// folder. The comparison minds case, unlike the check for duplicates in ReadOwnLayers: among the
// built-in layers "Jpg" gives 4 and "jpg" gives -1.
int LayerOfFolder(const LayerTable& layers, const QString& folder) {
  for (int i = 0; i < static_cast<int>(layers.size()); ++i)
    if (!folder.isEmpty() && FolderOf(layers[static_cast<size_t>(i)]) == folder) return i;
  return -1;
}
