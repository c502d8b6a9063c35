// Preprocessor plus tokenizer over a generated scene file, in MB/s, against two floors
// measured in the same run: reading the file in the same buffer size, and a minimal
// scanner loop over the same character classes. Then a compressed copy of the scene
// through the compressed stream, against `gzip -dc >/dev/null` of the same file.
// Usage: scene_tokenizer_bench [MB]   (default 300)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/gzip_timing.h"
#include "scenelang/list_buffer.h"
#include "scenelang/preprocessor.h"
#include "scenelang/pz_file_stream.h"
#include "scenelang/scene_exceptions.h"
#include "scenelang/tokenizer.h"
#include "utils/scratch_folder.h"

namespace {

// One block of scene text: objects with numeric, string and vector properties, inline
// lists and compressed encoded lists.
std::string sceneBlock(std::mt19937 &rng, int block) {
  std::uniform_real_distribution<double> real(-1000.0, 1000.0);
  std::string text;
  char line[256];
  // The line buffer holds one short piece at a time. Lists are appended number by number and
  // encoded text goes straight into the string, so neither is bound by its 256 bytes.
  for (int o = 0; o < 200; ++o) {
    snprintf(line, sizeof line,
             "Node node_%d_%d {\n  transform = "
             "Transform(Matrix(Vector(1,0,0),Vector(0,1,0),Vector(0,0,1)),Vector(%.6f,%.6f,%.6f));\n",
             block, o, real(rng), real(rng), real(rng));
    text += line;
    snprintf(line, sizeof line, "  name = \"object number %d of block %d\";\n  weight = %.9g; count = %d;\n", o, block,
             real(rng), int(rng() % 100000));
    text += line;
    text += "  faces = List(";
    for (int i = 0; i < 24; ++i) {
      snprintf(line, sizeof line, "%s%u", i ? "," : "", unsigned(rng() % 65536));
      text += line;
    }
    text += ");\n";
    // Objects 0, 4, ... 196 get an encoded list: 50 of 200, or 20000 floats in a block.
    if (o % 4 == 0) {
      std::vector<float> values(400);
      for (float &v : values) v = float(real(rng));
      KUtils::CharString encoded;
      KUtils::getListFloatHex(values.data(), int64_t(values.size()), 1, encoded);
      text += "  uvs = ListFloatHex(\"";
      text += encoded.ptr();
      text += "\");\n";
    }
    text += "  // a comment line\n}\n";
  }
  return text;
}

// The result of one pass. The plain read floor leaves tokens at 0 and fills in only the time.
struct Count {
  int64_t tokens = 0;
  double seconds = 0;
};

Count tokenize(const std::string &name) {
  Count count;
  // The clock starts before the file is opened, as it does in readFloor, so both times include
  // opening.
  const double start = secondsNow();
  KUtils::Preprocessor preprocessor;
  if (!preprocessor.begin(name.c_str(), nullptr)) {
    fprintf(stderr, "cannot open %s\n", name.c_str());
    exit(1);
  }
  try {
    KUtils::Tokenizer tokenizer(preprocessor);
    KUtils::Token token;
    bool afterKeyword = false, bufferNext = false;
    for (;;) {
      if (bufferNext)
        tokenizer.nextBufferToken(token);
      else
        tokenizer.nextToken(token);
      // Counted before the end test, so the closing End token is part of the total.
      ++count.tokens;
      if (token.kind == KUtils::Token::End || token.kind == KUtils::Token::Unrecognised) break;
      // Uses afterKeyword as the previous token left it, so this line must stay ahead of the next
      // one. For ListFloatHex("...") the identifier sets afterKeyword, the parenthesis then sets
      // bufferNext, and the string is read by nextBufferToken.
      bufferNext = afterKeyword && token.kind == KUtils::Token::OpenParen;
      afterKeyword = token.kind == KUtils::Token::Identifier && token.text == "ListFloatHex";
    }
  } catch (const KUtils::InvalidSourceFile &e) {
    fprintf(stderr, "%s\n", e.message().ptr());
    exit(1);
  }
  count.seconds = secondsNow() - start;
  return count;
}

// The floors: the file read in buffers of the preprocessor's size, once touching every
// byte, once running a scanner that classifies each byte as the tokenizer does.
Count readFloor(const std::string &name, bool scan) {
  static unsigned char classes[256];
  // Classes: 0 blank, 1 digit, 2 letter, underscore or byte from 128 up, 3 quote, 4 the rest.
  // Setting bit 32 folds capitals onto small letters, as 'A' (65) becomes 'a' (97), so one range
  // test covers both.
  for (int c = 0; c < 256; ++c)
    classes[c] = (c == ' ' || c == '\t' || c == '\n' || c == '\r')              ? 0
                 : (c >= '0' && c <= '9')                                       ? 1
                 : ((c | 32) >= 'a' && (c | 32) <= 'z') || c == '_' || c >= 128 ? 2
                 : c == '"'                                                     ? 3
                                                                                : 4;
  Count count;
  const double start = secondsNow();
  const int fd = open(name.c_str(), O_RDONLY);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[KUtils::SourceFile::kBufferSize]);
  ssize_t n;
  // This and inString live outside the read loop, so a word or string cut by a buffer's end
  // carries on in the next buffer. Starting as blank lets a first word count.
  unsigned previous = 0;
  int64_t sum = 0;
  bool inString = false;
  while ((n = read(fd, buffer.get(), KUtils::SourceFile::kBufferSize)) > 0) {
    if (!scan) {
      for (ssize_t i = 0; i < n; ++i) sum += buffer[i];
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned k = classes[buffer[i]];
      // Toggled before the count below, so an opening quote already lies inside the string and is
      // not counted, while the closing quote of a non-empty string is. Such a string thus counts
      // once.
      if (k == 3) inString = !inString;
      // Counts runs of one class, not real tokens: "List(1,2)" gives List ( 1 , 2 ) = 6, but "));"
      // is a single run. The count is therefore not comparable with the tokenizer's.
      if (!inString && k != previous && k != 0) ++count.tokens;
      previous = k;
    }
  }
  close(fd);
  count.seconds = secondsNow() - start;
  // Using the sum keeps the compiler from dropping the loop that adds up the bytes.
  if (sum == 42) fprintf(stderr, " ");
  return count;
}

} // namespace

int main(int argc, char **argv) {
  const int64_t megabytes = argc > 1 ? atoll(argv[1]) : 300;
  const KUtils::ScratchFolder scratch("kelo-scene-bench");
  if (scratch.path().empty()) return 1;
  const std::string &folder = scratch.path();
  const std::string plain = folder + "/scene.klscene", packed = folder + "/scene_pz.klscene";

  std::mt19937 rng(7);
  std::vector<std::string> blocks;
  // Eight different blocks are made once and written in rotation, so block 9 of the file is
  // blocks[1] again and generating a large scene stays cheap.
  for (int b = 0; b < 8; ++b) blocks.push_back(sceneBlock(rng, b));
  FILE *out = fopen(plain.c_str(), "wb");
  PZFileStream pz;
  pz.create(packed.c_str(), 0);
  int64_t size = 0;
  for (int b = 0; size < megabytes * 1000000; ++b) {
    const std::string &block = blocks[size_t(b) % blocks.size()];
    fwrite(block.data(), 1, block.size(), out);
    int written = 0;
    pz.write(block.data(), int(block.size()), &written);
    size += int64_t(block.size());
  }
  // Both streams must be closed before the passes below, or buffered text could still be missing
  // from the files.
  fclose(out);
  pz.close();
  const double mb = double(size) / 1e6;
  printf("scene: %.1f MB of text\n", mb);

  const Count tokens = tokenize(plain);
  const Count read = readFloor(plain, false);
  const Count scan = readFloor(plain, true);
  printf("preprocessor + tokenizer: %8.1f MB/s (%lld tokens)\n", mb / tokens.seconds,
         static_cast<long long>(tokens.tokens));
  // The size cancels out, so floor seconds over tokenizer seconds is the ratio of the speeds: 0.1
  // s against 0.5 s prints 0.20, a fifth of the floor's speed.
  printf("floor, read in 5 MiB buffers: %8.1f MB/s   tokenizer / floor = %.2f\n", mb / read.seconds,
         read.seconds / tokens.seconds);
  printf("floor, minimal scanner loop:  %8.1f MB/s   tokenizer / floor = %.2f\n", mb / scan.seconds,
         scan.seconds / tokens.seconds);

  const Count compressed = tokenize(packed);
  const double gzip = timeGzipDecompress(packed);
  // Uses the size of the text before compression, so this rate compares directly with that of the
  // plain file.
  printf("compressed copy, preprocessor + tokenizer: %8.1f MB/s\n", mb / compressed.seconds);
  if (gzip > 0)
    printf("compressed copy, gzip -dc >/dev/null:      %8.1f MB/s   tokenizer / gzip = %.2f\n", mb / gzip,
           gzip / compressed.seconds);

  return 0;
}
