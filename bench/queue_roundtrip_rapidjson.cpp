// The peer of queue_roundtrip: RapidJSON parses $QN_HOME/queue.json into its DOM (full
// double precision, as the program needs exact numbers) and writes it back pretty-printed
// with a two-space indent through the same temporary-file, fsync and rename steps.
//   QN_HOME=/tmp/bench build/bench/queue_roundtrip_rapidjson
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool read_all(const std::string& path, std::string& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool write_replacing(const std::string& path, const char* data, std::size_t size) {
  const std::string temp = path + ".rapidjson.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced && std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main() {
  const char* home = std::getenv("QN_HOME");
  if (home == nullptr || *home == '\0') {
    std::fprintf(stderr, "queue_roundtrip_rapidjson: set QN_HOME to the folder of queue.json\n");
    return 2;
  }
  const std::string path = std::string(home) + "/queue.json";
  rapidjson::StringBuffer out;
  std::size_t batches = 0;
  {
    std::string text;
    if (!read_all(path, text)) return 1;
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) return 1;
    // No comparison of member iterators: under C++20 rules clang finds RapidJSON's operator==
    // ambiguous with its reversed form.
    if (!document.HasMember("batches") || !document["batches"].IsObject()) return 1;
    batches = document["batches"].MemberCount();
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(out);
    writer.SetIndent(' ', 2);
    document.Accept(writer);
  }
  if (!write_replacing(path, out.GetString(), out.GetSize())) return 1;
  std::printf("%zu batches\n", batches);
  return 0;
}
