// The registry stand-in: export-syntax files per hive, or an in-memory registry for tests.
//
// A key is opened as a snapshot of its values, so a handle never changes under its reader and
// needs no lock. A file is parsed once and again only when it changed.
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "platform/Environment.h"

namespace qx {

namespace {

enum class ValueType { String, Dword, Other };

struct Value {
  ValueType type = ValueType::Other;
  std::string text;
  uint32_t dword = 0;
};

// Value names and key paths are kept lower-cased: the registry compares them without case.
using KeyValues = std::map<std::string, Value>;
using HiveData = std::map<std::string, KeyValues>;

struct Registry {
  HiveData hives[2];
};

// A settings file is a few lines; anything larger is not one.
constexpr uint64_t kMaxFileBytes = 1u << 20;

std::mutex g_mutex;
bool g_useMemory = false;
Registry g_memory;
// Keys created while the files back the registry: they live in this process only.
std::set<std::string> g_createdFileKeys[2];

int HiveIndex(Hive hive) { return hive == Hive::LocalMachine ? 0 : 1; }

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "Software\\Fennory\\TWAIN\\" -> "software\fennory\twain": one separator, no ends, no case.
std::string NormaliseKeyPath(const char* path) {
  std::string out;
  if (path == nullptr) return out;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\') {
      if (!out.empty() && out.back() != '\\') out += '\\';
    } else {
      out += *p;
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return Lower(out);
}

// A key exists when it is listed or when a listed key lies below it.
const KeyValues* FindKey(const HiveData& hive, const std::string& path, bool* exists) {
  auto it = hive.find(path);
  if (it != hive.end()) {
    *exists = true;
    return &it->second;
  }
  std::string prefix = path + '\\';
  auto below = hive.lower_bound(prefix);
  *exists = path.empty() || (below != hive.end() && below->first.compare(0, prefix.size(), prefix) == 0);
  return nullptr;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// regedit exports UTF-16LE with a byte-order mark; other files are UTF-8 (a mark is dropped).
std::string DecodeText(const std::string& raw) {
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    std::string out;
    size_t units = (raw.size() - 2) / 2;
    auto unit = [&raw](size_t i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(raw[2 + 2 * i])) |
             (static_cast<uint32_t>(static_cast<unsigned char>(raw[3 + 2 * i])) << 8);
    };
    for (size_t i = 0; i < units; ++i) {
      uint32_t u = unit(i);
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
        uint32_t low = unit(++i);
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      } else if (u >= 0xD800 && u < 0xE000) {
        AppendUtf8(out, 0xFFFD);
      } else {
        AppendUtf8(out, u);
      }
    }
    return out;
  }
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  return raw;
}

// Reads a quoted text starting at s[pos] == '"'. regedit escapes '\' and '"' with a backslash;
// any other backslash is kept as it stands, as a hand-written "C:\temp" means.
bool ParseQuoted(const std::string& s, size_t& pos, std::string* out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out->clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c == '\\' && pos < s.size() && (s[pos] == '\\' || s[pos] == '"')) c = s[pos++];
    *out += c;
  }
  return false;
}

void SkipBlanks(const std::string& s, size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

bool ParseDword(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    v = (v << 4) | d;
  }
  *out = v;
  return true;
}

bool RootHive(const std::string& root, int* index) {
  std::string r = Lower(root);
  if (r == "hkey_local_machine" || r == "hklm") {
    *index = 0;
    return true;
  }
  if (r == "hkey_current_user" || r == "hkcu") {
    *index = 1;
    return true;
  }
  return false;
}

// Parses export-syntax text into `reg`. Returns false when a line could not be understood;
// the lines that could are kept either way.
bool ParseRegistryText(const std::string& raw, Registry* reg) {
  std::string text = DecodeText(raw);
  bool clean = true;
  KeyValues* current = nullptr;  // null: no key, another root, or a deleted key
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // Binary values run on over lines that end with a backslash.
    while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos && pos < text.size()) {
      line.pop_back();
      end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string next = text.substr(pos, end - pos);
      pos = end + 1;
      while (!next.empty() && (next.back() == '\r' || next.back() == ' ' || next.back() == '\t')) next.pop_back();
      size_t lead = 0;
      SkipBlanks(next, lead);
      line += next.substr(lead);
    }
    size_t p = 0;
    SkipBlanks(line, p);
    if (p >= line.size() || line[p] == ';') continue;
    if (line.compare(p, std::string::npos, "Windows Registry Editor Version 5.00") == 0 ||
        line.compare(p, std::string::npos, "REGEDIT4") == 0) {
      continue;
    }
    if (line[p] == '[') {
      current = nullptr;
      if (line.back() != ']') {
        clean = false;
        continue;
      }
      std::string name = line.substr(p + 1, line.size() - p - 2);
      if (!name.empty() && name[0] == '-') continue;  // a deletion: nothing to read there
      size_t slash = name.find('\\');
      int hive = 0;
      if (!RootHive(name.substr(0, slash), &hive)) continue;  // another root: not ours
      std::string path = slash == std::string::npos ? std::string() : NormaliseKeyPath(name.c_str() + slash + 1);
      current = &reg->hives[hive][path];
      continue;
    }
    std::string valueName;
    if (line[p] == '@') {
      ++p;
    } else if (!ParseQuoted(line, p, &valueName)) {
      clean = false;
      continue;
    }
    SkipBlanks(line, p);
    if (p >= line.size() || line[p] != '=') {
      clean = false;
      continue;
    }
    ++p;
    SkipBlanks(line, p);
    Value value;
    bool remove = false;
    if (p < line.size() && line[p] == '"') {
      if (!ParseQuoted(line, p, &value.text)) {
        clean = false;
        continue;
      }
      value.type = ValueType::String;
    } else if (Lower(line.substr(p, 6)) == "dword:") {
      if (!ParseDword(line.substr(p + 6), &value.dword)) {
        clean = false;
        continue;
      }
      value.type = ValueType::Dword;
    } else if (line.compare(p, std::string::npos, "-") == 0) {
      remove = true;
    } else if (Lower(line.substr(p, 3)) == "hex") {
      value.type = ValueType::Other;
    } else {
      clean = false;
      continue;
    }
    if (current == nullptr) continue;
    std::string key = Lower(valueName);
    if (remove) {
      current->erase(key);
    } else {
      (*current)[key] = value;
    }
  }
  return clean;
}

std::string HiveFilePath(int hive) {
  if (hive == 0) {
    std::string env = EnvironmentValue("QXDRV_MACHINE_REGISTRY");
    return !env.empty() ? env : "/etc/qxdrv/registry.reg";
  }
  std::string env = EnvironmentValue("QXDRV_USER_REGISTRY");
  if (!env.empty()) return env;
  std::string config = EnvironmentValue("XDG_CONFIG_HOME");
  if (!config.empty()) return config + "/qxdrv/registry.reg";
  std::string home = EnvironmentValue("HOME");
  if (!home.empty()) return home + "/.config/qxdrv/registry.reg";
  return {};
}

// A hive file as last parsed: it is parsed again only when another file stands at the path or
// the file was written since.
struct HiveCache {
  bool valid = false;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  HiveData data;
};
HiveCache g_hiveCache[2];

bool SameFile(const HiveCache& cache, const std::string& path, const struct stat& st) {
  return cache.valid && cache.path == path && cache.device == st.st_dev && cache.inode == st.st_ino &&
         cache.size == st.st_size && cache.modified.tv_sec == st.st_mtim.tv_sec &&
         cache.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// The file's keys of its own hive (under g_mutex); null for a missing, unreadable, oversized or
// not regular file. A FIFO or device at the path is never waited on.
const HiveData* LoadHiveFile(int hive) {
  HiveCache& cache = g_hiveCache[hive];
  std::string path = HiveFilePath(hive);
  if (path.empty()) return nullptr;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return nullptr;
  }
  if (SameFile(cache, path, st)) {
    ::close(fd);
    return &cache.data;
  }
  std::string raw(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  raw.resize(got);
  Registry parsed;
  ParseRegistryText(raw, &parsed);
  cache.valid = true;
  cache.path = path;
  cache.device = st.st_dev;
  cache.inode = st.st_ino;
  cache.size = st.st_size;
  cache.modified = st.st_mtim;
  cache.data = std::move(parsed.hives[hive]);
  return &cache.data;
}

}  // namespace

struct RegKeyData {
  KeyValues values;
};

static RegKey OpenOrCreate(Hive hive, const char* path, bool create) {
  if (path == nullptr) return nullptr;
  int index = HiveIndex(hive);
  std::string key = NormaliseKeyPath(path);
  bool exists = false;
  KeyValues values;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_useMemory) {
    HiveData& data = g_memory.hives[index];
    const KeyValues* found = FindKey(data, key, &exists);
    if (found != nullptr) values = *found;
    if (!exists && create) {
      data[key];
      exists = true;
    }
  } else {
    if (const HiveData* data = LoadHiveFile(index)) {
      const KeyValues* found = FindKey(*data, key, &exists);
      if (found != nullptr) values = *found;
    }
    if (!exists) {
      std::set<std::string>& created = g_createdFileKeys[index];
      if (create) created.insert(key);
      exists = created.count(key) != 0;
    }
  }
  if (!exists) return nullptr;
  return new (std::nothrow) RegKeyData{std::move(values)};
}

RegKey RegOpenKey(Hive hive, const char* path) { return OpenOrCreate(hive, path, false); }

// The key handed out when there is no memory for a handle: RegCreateKey is never null.
static RegKeyData g_emptyKey;

RegKey RegCreateKey(Hive hive, const char* path) {
  RegKey key = OpenOrCreate(hive, path, true);
  return key != nullptr ? key : &g_emptyKey;
}

void RegCloseKey(RegKey key) {
  if (key != &g_emptyKey) delete key;
}

bool RegQueryString(RegKey key, const char* name, char* out, uint32_t capacity) {
  if (key == nullptr || name == nullptr || out == nullptr || capacity == 0) return false;
  auto it = key->values.find(Lower(name));
  if (it == key->values.end() || it->second.type != ValueType::String) return false;
  size_t n = std::min<size_t>(it->second.text.size(), capacity - 1);
  std::memcpy(out, it->second.text.data(), n);
  out[n] = '\0';
  return true;
}

bool RegQueryDword(RegKey key, const char* name, uint32_t* out) {
  if (key == nullptr || name == nullptr || out == nullptr) return false;
  auto it = key->values.find(Lower(name));
  if (it == key->values.end() || it->second.type != ValueType::Dword) return false;
  *out = it->second.dword;
  return true;
}

void RegUseMemory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_useMemory = true;
}

void RegUseFiles() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_useMemory = false;
}

void RegClearMemory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_memory = Registry{};
}

void RegSetString(Hive hive, const char* path, const char* name, const char* value) {
  if (path == nullptr || name == nullptr || value == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  Value v;
  v.type = ValueType::String;
  v.text = value;
  g_memory.hives[HiveIndex(hive)][NormaliseKeyPath(path)][Lower(name)] = v;
}

void RegSetDword(Hive hive, const char* path, const char* name, uint32_t value) {
  if (path == nullptr || name == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  Value v;
  v.type = ValueType::Dword;
  v.dword = value;
  g_memory.hives[HiveIndex(hive)][NormaliseKeyPath(path)][Lower(name)] = v;
}

bool RegLoadText(const std::string& text) {
  Registry parsed;
  bool clean = ParseRegistryText(text, &parsed);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int h = 0; h < 2; ++h) {
    for (auto& [path, values] : parsed.hives[h]) {
      KeyValues& target = g_memory.hives[h][path];
      for (auto& [name, value] : values) target[name] = value;
    }
  }
  return clean;
}

}  // namespace qx
