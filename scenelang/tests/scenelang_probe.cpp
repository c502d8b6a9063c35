// Drives the codecs, the compressed stream and the scene values for the Python tests.
// Binary data goes through files; results and errors are printed on standard output.
//   scenelang_probe zip IN                 the compressed buffer text of IN's bytes
//   scenelang_probe hex IN                 the hexadecimal buffer text
//   scenelang_probe base41 IN              hex2str of IN's bytes
//   scenelang_probe decode IN OUT          decodeBuffer of IN's text; bytes to OUT, or
//                                          "error CODE TEXT" and exit 1
//   scenelang_probe unbase41 IN OUT        str2hex of IN's text
//   scenelang_probe pz-write OUT IN [append]   IN's bytes through a PZFileStream
//   scenelang_probe pz-read IN OUT [SEEK]  the payload from SEEK to the end; prints the
//                                          tell values before and after the seek
//   scenelang_probe is-pz IN               "1" or "0"
//   scenelang_probe path DIR TEXT          getPath of a string value written in DIR
//   scenelang_probe pathlist DIR TEXT...   getPathList, one line per element
//   scenelang_probe parse-cwd FILE...      parses the files in turn through a parser and
//                                          prints the current directory before and after
//                                          each parse with its result

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "scenelang/base41.h"
#include "scenelang/list_buffer.h"
#include "scenelang/pz_file_stream.h"
#include "scenelang/scene_parser.h"
#include "scenelang/value.h"
#include "utils/process_start.h"

namespace {

std::string readFile(const char *name) {
  std::string data;
  FILE *f = fopen(name, "rb");
  if (!f) return data;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
  fclose(f);
  return data;
}

bool writeFile(const char *name, const void *data, size_t n) {
  FILE *f = fopen(name, "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

int fail(const KUtils::ErrorChain &error) {
  printf("error %d %s\n", error.getCode(0), error.getText().ptr());
  return 1;
}

int printText(const KUtils::CharString &text) {
  printf("%s\n", text.ptr() ? text.ptr() : "");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "zip" || mode == "hex" || mode == "base41") && argc == 3) {
    const std::string data = readFile(argv[2]);
    KUtils::CharString text;
    if (mode == "hex") {
      KUtils::getStringHex(data.data(), int64_t(data.size()), text);
    } else if (mode == "zip") {
      KUtils::ErrorChain error = KUtils::getStringZip(data.data(), int64_t(data.size()), text);
      if (error.isError()) return fail(error);
    } else {
      std::vector<char> out(3 * (data.size() + 1) / 2 + 1);
      KUtils::ErrorChain error = KUtils::hex2str(reinterpret_cast<const uint8_t *>(data.data()), int64_t(data.size()),
                                                 out.data(), int64_t(out.size()));
      if (error.isError()) return fail(error);
      text = out.data();
    }
    return printText(text);
  }
  if ((mode == "decode" || mode == "unbase41") && argc == 4) {
    const std::string data = readFile(argv[2]);
    if (mode == "unbase41") {
      std::vector<uint8_t> out(data.size() / 3 * 2 + 1);
      KUtils::ErrorChain error = KUtils::str2hex(data.data(), int64_t(data.size()), out.data(), int64_t(out.size()));
      if (error.isError()) return fail(error);
      return writeFile(argv[3], out.data(), data.size() / 3 * 2) ? 0 : 2;
    }
    KUtils::ByteArray buffer;
    buffer.allocate(int(data.size()));
    memcpy(buffer.data, data.data(), data.size());
    const int64_t announced = KUtils::getDecodedSize(buffer);
    KUtils::ErrorChain error = KUtils::decodeBuffer(buffer);
    if (error.isError()) return fail(error);
    // A hexadecimal text keeps its size; its first half is the result.
    const int64_t size = buffer.size == int(data.size()) && !KUtils::isZipBufferText(buffer.data, buffer.size)
                             ? buffer.size / 2
                             : buffer.size;
    printf("decoded %lld announced %lld\n", static_cast<long long>(size), static_cast<long long>(announced));
    return writeFile(argv[3], buffer.data, size_t(size)) ? 0 : 2;
  }
  if (mode == "pz-write" && (argc == 4 || argc == 5)) {
    const std::string data = readFile(argv[3]);
    PZFileStream stream;
    if (stream.create(argv[2], argc == 5 ? 1 : 0) != 0) {
      printf("create failed\n");
      return 1;
    }
    int written = 0;
    const int result = data.empty() ? 0 : stream.write(data.data(), int(data.size()), &written);
    printf("write %d written %d close %d\n", result, written, stream.close());
    return result == 0 ? 0 : 1;
  }
  if (mode == "pz-read" && (argc == 4 || argc == 5)) {
    PZFileStream stream;
    if (stream.open(argv[2], GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING) != 0) {
      printf("open failed\n");
      return 1;
    }
    const long long before = static_cast<long long>(stream.tell());
    if (argc == 5 && stream.seek(atoll(argv[4])) != 0) {
      printf("seek failed\n");
      return 1;
    }
    const long long after = static_cast<long long>(stream.tell());
    std::string data;
    char chunk[65536];
    int got = 0;
    while (stream.read(chunk, sizeof chunk, &got) == 0 && got > 0) data.append(chunk, size_t(got));
    printf("tell %lld %lld end %lld\n", before, after, static_cast<long long>(stream.tell()));
    return writeFile(argv[3], data.data(), data.size()) ? 0 : 2;
  }
  if (mode == "is-pz" && argc == 3) {
    printf("%d\n", KUtils::isPZFileStream(argv[2]) ? 1 : 0);
    return 0;
  }
  if (mode == "path" && argc == 4) {
    KUtils::Value value{KUtils::CharString(argv[3])};
    value.setSourceDirectory(argv[2]);
    return printText(value.getPath());
  }
  if (mode == "pathlist" && argc >= 3) {
    KUtils::RefArray<KUtils::CharString> list;
    list.allocate(argc - 3);
    for (int i = 3; i < argc; ++i) list[i - 3] = argv[i];
    KUtils::Value value;
    value.setStringList(list);
    value.setSourceDirectory(argv[2]);
    KUtils::RefArray<KUtils::CharString> paths = value.getPathList();
    for (int i = 0; i < paths.size; ++i) printText(paths[i]);
    return 0;
  }
  if (mode == "parse-cwd" && argc >= 3) {
    KUtils::Parser *parser = KUtils::newParser();
    char cwd[4096];
    for (int i = 2; i < argc; ++i) {
      printf("before %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
      const int result = parser->parse(argv[i], nullptr, nullptr, false);
      const KUtils::CharString message = parser->getErrorInfo().message();
      printf("parse %d %s\n", result, result || !message.ptr() ? "" : message.ptr());
      printf("after %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    }
    KUtils::deleteParser(parser);
    return 0;
  }
  fprintf(stderr, "usage: see the head of scenelang_probe.cpp\n");
  return 2;
}
