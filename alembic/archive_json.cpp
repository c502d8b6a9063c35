#include "alembic/archive_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "alembic/archive_walk.h"

namespace KAlembic {

using KUtils::ErrorChain;

namespace {

// Listing the times of a sampling whose recorded sample count is absurd would not end.
constexpr int64_t kMaxListedSampleTimes = int64_t(1) << 22;

void appendUtf8(std::string &out, uint32_t c) {
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | c >> 6);
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | c >> 12);
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | c >> 18);
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

// Length of the valid UTF-8 sequence at s (0 when it is not one).
size_t utf8Length(const unsigned char *s, size_t left) {
    const unsigned char c = s[0];
    size_t n;
    uint32_t min;
    if (c < 0x80) return 1;
    if ((c & 0xe0) == 0xc0) n = 2, min = 0x80;
    else if ((c & 0xf0) == 0xe0) n = 3, min = 0x800;
    else if ((c & 0xf8) == 0xf0) n = 4, min = 0x10000;
    else return 0;
    if (left < n) return 0;
    uint32_t code = c & (0x7f >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        code = code << 6 | (s[i] & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return n;
}

void appendString(std::string &out, std::string_view text) {
    out += '"';
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else {
            const size_t n = utf8Length(s + i, text.size() - i);
            if (n == 0) { // a byte that is not UTF-8 stands for itself as a code point
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
                ++i;
            } else {
                out.append(text.data() + i, n);
                i += n;
            }
        }
    }
    out += '"';
}

void appendWideString(std::string &out, std::string_view units) {
    std::string utf8;
    for (size_t i = 0; i + 4 <= units.size(); i += 4) {
        uint32_t c;
        std::memcpy(&c, units.data() + i, 4);
        appendUtf8(utf8, c);
    }
    appendString(out, utf8);
}

template <class T> void appendNumber(std::string &out, T value) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(value)) return void(out += "\"NaN\"");
        if (std::isinf(value)) return void(out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendDigest(std::string &out, const Digest16 &digest) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    out += '"';
}

void appendMetaData(std::string &out, const MetaData &metaData) {
    auto pairs = metaData.pairs();
    std::sort(pairs.begin(), pairs.end());
    out += '{';
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ", ";
        appendString(out, pairs[i].first);
        out += ": ";
        appendString(out, pairs[i].second);
    }
    out += '}';
}

// Value v of a sample, as JSON.
void appendValue(std::string &out, const Sample &sample, uint64_t v) {
    switch (sample.dataType.pod) {
    case PodType::Bool: out += sample.bytes[v] ? "true" : "false"; break;
    case PodType::Uint8: appendNumber(out, unsigned(sample.bytes[v])); break;
    case PodType::Int8: appendNumber(out, int(int8_t(sample.bytes[v]))); break;
    case PodType::Uint16: appendNumber(out, sample.value<uint16_t>(v)); break;
    case PodType::Int16: appendNumber(out, sample.value<int16_t>(v)); break;
    case PodType::Uint32: appendNumber(out, sample.value<uint32_t>(v)); break;
    case PodType::Int32: appendNumber(out, sample.value<int32_t>(v)); break;
    case PodType::Uint64: appendNumber(out, sample.value<uint64_t>(v)); break;
    case PodType::Int64: appendNumber(out, sample.value<int64_t>(v)); break;
    case PodType::Float16: appendNumber(out, halfToFloat(sample.value<uint16_t>(v))); break;
    case PodType::Float32: appendNumber(out, sample.value<float>(v)); break;
    case PodType::Float64: appendNumber(out, sample.value<double>(v)); break;
    case PodType::String: appendString(out, sample.strings.at(v)); break;
    case PodType::Wstring: appendWideString(out, sample.strings.at(v)); break;
    default: out += "null";
    }
}

// Element e: one value, or a list of extent values.
void appendElement(std::string &out, const Sample &sample, uint64_t e) {
    const unsigned extent = sample.dataType.extent;
    if (extent == 1) return appendValue(out, sample, e);
    out += '[';
    for (unsigned c = 0; c < extent; ++c) {
        if (c) out += ", ";
        appendValue(out, sample, e * extent + c);
    }
    out += ']';
}

class JsonWriter : public ArchiveVisitor {
public:
    explicit JsonWriter(std::string &out) : out(out) {}

    void beginObject(const ObjectReader &object, const ObjectReader *parent) override {
        out += firstObject ? "\n    {" : ",\n    {";
        firstObject = false;
        field("fullName"), appendString(out, object.fullName()), out += ", ";
        field("name"), appendString(out, object.name()), out += ", ";
        field("parentFullName");
        if (parent)
            appendString(out, parent->fullName());
        else
            out += "null";
        out += ",\n      ";
        const std::string schema = object.header().metaData.get("schema");
        field("schema");
        if (schema.empty())
            out += "null";
        else
            appendString(out, schema);
        out += ", ";
        field("metadata"), appendMetaData(out, object.header().metaData), out += ",\n      ";
        field("children"), out += '[';
        for (size_t i = 0; i < object.numChildren(); ++i) {
            if (i) out += ", ";
            appendString(out, object.childHeader(i).name);
        }
        out += "],\n      ";
        field("isInstanceRoot"), out += object.isInstanceRoot() ? "true, " : "false, ";
        field("isInstanceDescendant"), out += object.isInstanceDescendant() ? "true, " : "false, ";
        field("instanceSourcePath");
        const std::string source = object.instanceSourcePath();
        if (source.empty())
            out += "null";
        else
            appendString(out, source);
        out += ",\n      ";
        Digest16 digest;
        field("propertiesHash");
        if (object.getPropertiesHash(digest))
            appendDigest(out, digest);
        else
            out += "null";
        out += ", ";
        field("childrenHash");
        if (object.getChildrenHash(digest))
            appendDigest(out, digest);
        else
            out += "null";
        out += ",\n      \"numSamples\": null, \"timeSamplingIndex\": null, \"sampleTimes\": null,\n      ";
        field("properties"), out += '[';
        first = true;
    }
    void endObject(const ObjectReader &) override { out += "],\n      \"geometry\": null}"; }

    void beginCompound(const CompoundPropertyReader &compound) override {
        const PropertyHeader &header = compound.header();
        separator();
        out += '{';
        field("name"), appendString(out, header.name), out += ", \"kind\": \"compound\", ";
        field("metadata"), appendMetaData(out, header.metaData), out += ", ";
        field("properties"), out += '[';
        first = true;
    }
    void endCompound(const CompoundPropertyReader &) override {
        out += "]}";
        first = false;
    }

    void beginSampled(const SampledPropertyReader &property) override {
        const PropertyHeader &header = property.header();
        separator();
        out += '{';
        field("name"), appendString(out, header.name), out += ", ";
        field("kind"), out += header.isScalar() ? "\"scalar\", " : "\"array\", ";
        field("pod"), appendString(out, podName(header.dataType.pod)), out += ", ";
        field("extent"), appendNumber(out, unsigned(header.dataType.extent)), out += ", ";
        field("interpretation"), appendString(out, header.interpretation()), out += ", ";
        field("metadata"), appendMetaData(out, header.metaData), out += ", ";
        field("timeSamplingIndex"), appendNumber(out, header.timeSamplingIndex), out += ", ";
        field("numSamples"), appendNumber(out, header.numSamples), out += ", ";
        field("isConstant"), out += header.isConstant() ? "true, " : "false, ";
        field("samples"), out += '[';
        firstSample = true;
    }
    void sample(const SampledPropertyReader &property, size_t index, const Sample &sample) override {
        out += firstSample ? "\n        {" : ",\n        {";
        firstSample = false;
        field("index"), appendNumber(out, index), out += ", ";
        field("time"), appendNumber(out, property.timeSampling().sampleTime(index)), out += ", ";
        if (property.header().isScalar()) {
            field("value"), appendElement(out, sample, 0);
        } else {
            field("digest"), appendDigest(out, sample.key), out += ", ";
            field("dims"), out += '[';
            for (size_t d = 0; d < sample.dims.size(); ++d) {
                if (d) out += ", ";
                appendNumber(out, sample.dims[d]);
            }
            out += "], ";
            field("values"), out += '[';
            for (uint64_t e = 0; e < sample.numElements; ++e) {
                if (e) out += ", ";
                appendElement(out, sample, e);
            }
            out += ']';
        }
        out += '}';
    }
    void endSampled(const SampledPropertyReader &) override {
        out += "]}";
        first = false;
    }

private:
    void field(const char *name) {
        out += '"';
        out += name;
        out += "\": ";
    }
    void separator() {
        out += first ? "\n      " : ",\n      ";
        first = false;
    }

    std::string &out;
    bool firstObject = true;
    bool first = true;
    bool firstSample = true;
};

void appendDoubles(std::string &out, const std::vector<double> &values) {
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        appendNumber(out, values[i]);
    }
    out += ']';
}

} // namespace

ErrorChain writeArchiveJson(const ArchiveReader &archive, const std::string &displayName, std::string &out) {
    out += "{\n  \"file\": ";
    appendString(out, displayName);
    out += ",\n  \"backend\": \"Ogawa\",\n  \"archive\": {\n    \"archiveVersion\": ";
    appendNumber(out, archive.archiveVersion());
    out += ",\n    \"metadata\": ";
    appendMetaData(out, archive.metaData());
    out += ",\n    \"timeSamplings\": [";
    for (size_t i = 0; i < archive.numTimeSamplings(); ++i) {
        const TimeSampling &sampling = *archive.timeSampling(i);
        const bool acyclic = sampling.kind() == TimeSamplingKind::Acyclic;
        out += i ? ",\n      {\"index\": " : "\n      {\"index\": ";
        appendNumber(out, i);
        out += ", \"type\": ";
        out += acyclic ? "\"acyclic\"" : sampling.kind() == TimeSamplingKind::Cyclic ? "\"cyclic\"" : "\"uniform\"";
        out += ", \"samplesPerCycle\": ";
        if (acyclic)
            out += "null";
        else
            appendNumber(out, sampling.samplesPerCycle());
        out += ", \"timePerCycle\": ";
        if (acyclic)
            out += "null";
        else
            appendNumber(out, sampling.timePerCycle());
        out += ", \"startTime\": ";
        appendNumber(out, sampling.startTime());
        out += ", \"storedTimes\": ";
        appendDoubles(out, sampling.storedTimes());
        const int64_t max = archive.maxNumSamples(i);
        out += ", \"maxNumSamples\": ";
        if (max < 0)
            out += "null";
        else
            appendNumber(out, max);
        if (max > kMaxListedSampleTimes)
            return ErrorChain("Alembic JSON listing", 2, "time sampling %zu records %lld samples, too many to list",
                              i, (long long)max);
        out += ", \"sampleTimes\": [";
        for (int64_t s = 0; s < max; ++s) {
            if (s) out += ", ";
            appendNumber(out, sampling.sampleTime(uint64_t(s)));
        }
        out += "]}";
    }
    out += "]\n  },\n  \"objects\": [";
    JsonWriter writer(out);
    ErrorChain error = walkArchive(archive, writer);
    if (error.isError()) return error;
    out += "\n  ]\n}\n";
    return {};
}

} // namespace KAlembic
