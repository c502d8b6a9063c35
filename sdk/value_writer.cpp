#include "sdk/value_writer.h"

#include <cstring>
#include <limits>

namespace Kelo {

void ValueWriter::writeFloats(const void *data, size_t count)
{
    if (count == 0)
        return;
    const size_t at = words_.size();
    words_.resize(at + count);
    std::memcpy(words_.data() + at, data, count * 4);
}

bool ValueWriter::writeValue(const Value &value)
{
    const Value::Type type = value.type();
    if (type == Value::TypeEmpty)
        return false;
    words_.push_back(type);
    switch (type) {
    case Value::TypeInt:
        words_.push_back(value.getInt());
        return true;
    case Value::TypeFloat: {
        const float f = value.getFloat();
        writeFloats(&f, 1);
        return true;
    }
    case Value::TypeBool:
        words_.push_back(value.getBool() ? 1 : 0);
        return true;
    case Value::TypeVector: {
        const Vector v = value.getVector();
        writeFloats(&v, 3);
        return true;
    }
    case Value::TypeColor: {
        const Color c = value.getColor();
        writeFloats(&c, 3);
        return true;
    }
    case Value::TypeAColor: {
        const AColor c = value.getAColor();
        writeFloats(&c, 4);
        return true;
    }
    case Value::TypeMatrix: {
        const Matrix m = value.getMatrix();
        writeFloats(&m, 9);
        return true;
    }
    case Value::TypeTransform: {
        const Transform t = value.getTransform();
        writeFloats(&t, 12);
        return true;
    }
    case Value::TypeString: {
        const std::string &text = value.getString();
        if (text.size() > std::numeric_limits<uint32_t>::max())
            return false;
        // The bytes, then at least one zero byte, filled up to whole words:
        // n / 4 + 1 words.
        const size_t n = text.size();
        words_.push_back(static_cast<int32_t>(static_cast<uint32_t>(n)));
        const size_t at = words_.size();
        words_.resize(at + n / 4 + 1, 0);
        std::memcpy(words_.data() + at, text.data(), n);
        return true;
    }
    case Value::TypePlugin:
        // The library's plugin words are 32 bits wide.
        words_.push_back(static_cast<int32_t>(value.getPluginId()));
        return true;
    case Value::TypeList: {
        const std::vector<Value> &list = value.getList();
        words_.push_back(static_cast<int32_t>(list.size()));
        for (const Value &element : list)
            if (!writeValue(element))
                return false;
        return true;
    }
    case Value::TypeIntList: {
        const std::vector<int32_t> &list = value.getIntList();
        words_.push_back(static_cast<int32_t>(list.size()));
        words_.insert(words_.end(), list.begin(), list.end());
        return true;
    }
    case Value::TypeFloatList: {
        const std::vector<float> &list = value.getFloatList();
        words_.push_back(static_cast<int32_t>(list.size()));
        writeFloats(list.data(), list.size());
        return true;
    }
    case Value::TypeVectorList: {
        const std::vector<Vector> &list = value.getVectorList();
        words_.push_back(static_cast<int32_t>(list.size()));
        writeFloats(list.data(), list.size() * 3);
        return true;
    }
    case Value::TypeColorList: {
        const std::vector<Color> &list = value.getColorList();
        words_.push_back(static_cast<int32_t>(list.size()));
        writeFloats(list.data(), list.size() * 3);
        return true;
    }
    case Value::TypeEmpty:
        break;
    }
    return false;
}

} // namespace Kelo
