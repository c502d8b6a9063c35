// Objects of Ogawa archives.
//
// An object is a group: its properties (a compound group), one group per child object, and
// last a data block with the headers of the children followed by two 16-byte digests of the
// object itself (of its properties and of its children). A child header is a 32-bit name
// length, the name, a metadata index byte and, when that is 255, the metadata inline after
// its 32-bit length.
//
// An instance reference is a child whose metadata says "isInstance=1" and whose one property
// ".instanceSource" holds the full name of the object it shows. It is read as that object
// under the reference's own name.

#include "alembic/ogawa_readers.h"

namespace KAlembic {

using KUtils::ErrorChain;

// Opens the object tree step by step: opening an object reads its group's layout, child headers
// and digests, while the children themselves wait until getChild asks for them. makeOgawaObject
// starts from a given group, and getChild steps down from there, passing on the archive, the depth
// and the stored name. A child marked as an instance is replaced by its source, which
// findInstanceSource looks up from the top, renamed to the reference's place. An object's full
// name must be set before readObject runs, because the children's names are built from it. A
// lookup by name takes the first match; an unknown name leaves out null without an error.
KUtils::ErrorChain ObjectReader::getChild(std::string_view name, std::shared_ptr<const ObjectReader> &out) const {
  out.reset();
  for (size_t i = 0, n = numChildren(); i < n; ++i)
    if (childHeader(i).name == name) return getChild(i, out);
  return {};
}

namespace {

const char kContext[] = "Alembic object";

// Header i in children belongs to child 1 + i of the group, since child 0 holds the properties. An
// object is filled in first and then handed out through a pointer to const.
class OgawaObject : public ObjectReader {
public:
  const ObjectHeader &header() const override { return head; }
  size_t numChildren() const override { return children.size(); }
  const ObjectHeader &childHeader(size_t i) const override { return children.at(i); }
  using ObjectReader::getChild;
  ErrorChain getChild(size_t i, std::shared_ptr<const ObjectReader> &out) const override;
  ErrorChain getProperties(std::shared_ptr<const CompoundPropertyReader> &out) const override;
  // out is written even when the result is false. It then holds the initial zeros, as an empty
  // group stores no digests.
  bool getPropertiesHash(Digest16 &out) const override {
    out = propertiesHash;
    return hasHashes;
  }
  bool getChildrenHash(Digest16 &out) const override {
    out = childrenHash;
    return hasHashes;
  }
  bool isInstanceRoot() const override { return instanceRoot; }
  // True for the instance root as well as for what lies below it, because the root already counts
  // its own reference. isInstanceRoot tells the two apart.
  bool isInstanceDescendant() const override { return instanceDepth > 0; }
  std::string instanceSourcePath() const override { return sourcePath; }

  ArchiveDataPtr archive;
  OgawaGroup group;
  ObjectHeader head;
  std::vector<ObjectHeader> children;
  Digest16 propertiesHash{};
  Digest16 childrenHash{};
  bool hasHashes = false;
  int depth = 0;
  int instanceDepth = 0; // instance references between this object and the top
  bool instanceRoot = false;
  // Stored name of the source; set on an instance root and left empty on the objects below it.
  std::string sourcePath;
  std::string realFullName; // where the object is stored (differs below an instance)
};

// The top's name is itself a slash, so its children must not get a second one: "/" and "a" give
// "/a", while "/a" and "b" give "/a/b".
std::string joinName(const std::string &parent, const std::string &name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Reads the layout, child headers and digests of the object stored in group.
ErrorChain readObject(const ArchiveDataPtr &archive, const OgawaGroup &group, OgawaObject &object) {
  object.archive = archive;
  object.group = group;
  const uint64_t count = group.numChildren();
  if (count == 0) return {}; // an object without properties or children
  // Refers into object.head, so the caller must set the full name before the call.
  const std::string &name = object.head.fullName;
  OgawaData data;
  ErrorChain error;
  // The property group and the header block are both required, hence at least two children. With 5
  // children, 0 holds the properties, 1 to 3 are child objects and 4 is the header block.
  if (count < 2 || !group.isChildGroup(0) || !group.isChildData(count - 1))
    return ErrorChain(kContext, 2, "%s: invalid object group (%llu children)", name.c_str(), (unsigned long long)count);
  error = group.childData(count - 1, data);
  if (error.isError()) return ErrorChain(error, kContext, 2, "%s: reading the child headers", name.c_str());
  if (data.size < 32) return ErrorChain(kContext, 2, "%s: the child headers lack the object's digests", name.c_str());
  std::memcpy(object.propertiesHash.data(), data.bytes + data.size - 32, 16);
  std::memcpy(object.childrenHash.data(), data.bytes + data.size - 16, 16);
  object.hasHashes = true;
  // The cursor stops short of the 32 digest bytes. A block of exactly 32 bytes therefore means no
  // child headers, and the loop does not run.
  ByteCursor in(data.bytes, data.size - 32);
  while (!in.atEnd()) {
    const size_t index = object.children.size();
    auto bad = [&](const char *what) {
      return ErrorChain(kContext, 2, "%s: child header %zu: %s", name.c_str(), index, what);
    };
    ObjectHeader child;
    uint32_t length = 0, metaIndex = 0;
    if (!in.readU32(length) || !in.readText(length, child.name)) return bad("truncated name");
    if (child.name.empty()) return bad("empty name");
    // findInstanceSource splits paths at slashes, so a slash inside a name would make a full name
    // ambiguous.
    if (child.name.find('/') != std::string::npos) return bad("name holds a slash");
    if (!in.readU8(metaIndex)) return bad("truncated metadata index");
    if (metaIndex == 0xff) {
      std::string text;
      if (!in.readU32(length) || !in.readText(length, text)) return bad("truncated metadata");
      child.metaData = MetaData::parse(text);
    } else {
      if (metaIndex >= archive->indexedMetaData.size()) return bad("metadata index out of range");
      child.metaData = archive->indexedMetaData[metaIndex];
    }
    child.fullName = joinName(name, child.name);
    object.children.push_back(std::move(child));
  }
  // getChild pairs header i with group child 1 + i, which holds only if the counts agree: 5 group
  // children need exactly 3 headers.
  if (object.children.size() != count - 2)
    return ErrorChain(kContext, 2, "%s: %zu child headers for %llu children", name.c_str(), object.children.size(),
                      (unsigned long long)(count - 2));
  return {};
}

// The stored object that an instance reference names: found from the top through stored
// objects only, so that one reference never leads through another.
ErrorChain findInstanceSource(const ArchiveDataPtr &archive, const std::string &path,
                              std::shared_ptr<OgawaObject> &out) {
  // Something must follow the leading slash, so the top object "/" cannot be a source.
  if (path.size() < 2 || path[0] != '/')
    return ErrorChain(kContext, 2, "instance source \"%s\" is not a full object name", path.c_str());
  auto current = std::make_shared<OgawaObject>();
  current->head.name = "ABC";
  current->head.fullName = "/";
  ErrorChain error = readObject(archive, archive->topGroup, *current);
  if (error.isError()) return error;
  size_t start = 1;
  int depth = 0;
  // For "/a/b" the pieces are "a" (start 1, end 2) and "b" (start 3, end 4); start then becomes 5,
  // past the size of 4. Because of the <=, a trailing slash as in "/a/" yields one more, empty
  // piece, which is refused below.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    size_t i = 0;
    while (i < current->children.size() && current->children[i].name != name) ++i;
    if (name.empty() || i == current->children.size())
      return ErrorChain(kContext, 2, "instance source %s does not exist", path.c_str());
    // Tested on each piece, the last included, so a source can be neither a reference nor an
    // object below one.
    if (current->children[i].metaData.get("isInstance") == "1")
      return ErrorChain(kContext, 2, "instance source %s lies inside another instance", path.c_str());
    if (++depth > kMaxObjectDepth)
      return ErrorChain(kContext, 2, "instance source %s is nested too deep", path.c_str());
    OgawaGroup childGroup;
    error = current->group.childGroup(1 + i, childGroup);
    if (error.isError()) return ErrorChain(error, kContext, 2, "reading instance source %s", path.c_str());
    auto next = std::make_shared<OgawaObject>();
    next->head = current->children[i];
    error = readObject(archive, childGroup, *next);
    if (error.isError()) return error;
    current = std::move(next);
  }
  current->realFullName = current->head.fullName;
  out = std::move(current);
  return {};
}

ErrorChain OgawaObject::getChild(size_t i, std::shared_ptr<const ObjectReader> &out) const {
  out.reset();
  if (i >= children.size()) return ErrorChain(kContext, 2, "%s has no child %zu", head.fullName.c_str(), i);
  const ObjectHeader &childHead = children[i];
  // Depth counts from the place where an object is shown, so this limit also holds for walks that
  // pass through instances.
  if (depth + 1 > kMaxObjectDepth)
    return ErrorChain(kContext, 2, "objects nested more than %d deep at %s", kMaxObjectDepth,
                      childHead.fullName.c_str());
  OgawaGroup childGroup;
  ErrorChain error = group.childGroup(1 + i, childGroup);
  if (error.isError()) return ErrorChain(error, kContext, 2, "reading child %zu of %s", i, head.fullName.c_str());
  auto child = std::make_shared<OgawaObject>();
  child->head = childHead;
  child->depth = depth + 1;
  child->instanceDepth = instanceDepth;
  // Below an instance the two names part: if /ref shows /src, its child c has the full name /ref/c
  // and the real name /src/c.
  child->realFullName = joinName(realFullName, childHead.name);
  error = readObject(archive, childGroup, *child);
  if (error.isError()) return error;
  if (childHead.metaData.get("isInstance") == "1") {
    // Read the source path, then show the source under this child's name.
    std::shared_ptr<const CompoundPropertyReader> properties;
    error = child->getProperties(properties);
    // properties is null after a failure, hence the guard. Each step from here on runs only if the
    // earlier ones succeeded, so no null reader is used.
    const long index = error.isError() ? -1 : properties->propertyIndex(".instanceSource");
    std::shared_ptr<const SampledPropertyReader> source;
    std::shared_ptr<const Sample> sample;
    if (!error.isError() && index < 0)
      error = ErrorChain(kContext, 2, "%s: instance reference without its source", childHead.fullName.c_str());
    if (!error.isError()) error = properties->getSampled(size_t(index), source);
    if (!error.isError() && (source->header().dataType.pod != PodType::String || source->header().numSamples < 1))
      error = ErrorChain(kContext, 2, "%s: the instance source is not a string", childHead.fullName.c_str());
    if (!error.isError()) error = source->getSample(0, sample);
    if (error.isError()) return error;
    // A source may contain the reference that shows it: if /a/b shows /a, then /a/b/b shows it
    // again, and so on. This limit ends such a chain.
    if (instanceDepth + 1 > kMaxInstanceDepth)
      return ErrorChain(kContext, 2, "%s: instance references nested more than %d deep", childHead.fullName.c_str(),
                        kMaxInstanceDepth);
    std::shared_ptr<OgawaObject> target;
    error = findInstanceSource(archive, std::string(sample->strings.at(0)), target);
    if (error.isError()) return ErrorChain(error, kContext, 2, "resolving instance %s", childHead.fullName.c_str());
    auto proxy = std::move(target);
    // The stored name must be saved before the head takes over the reference's name. The metadata
    // stays that of the source, so the result is not marked as an instance reference itself.
    proxy->sourcePath = proxy->head.fullName;
    proxy->head.name = childHead.name;
    proxy->head.fullName = childHead.fullName;
    // readObject built these names under the source's path; /src/c becomes /ref/c here.
    for (ObjectHeader &grandChild : proxy->children)
      grandChild.fullName = joinName(proxy->head.fullName, grandChild.name);
    proxy->depth = depth + 1;
    proxy->instanceDepth = instanceDepth + 1;
    proxy->instanceRoot = true;
    out = std::move(proxy);
    return {};
  }
  out = std::move(child);
  return {};
}

ErrorChain OgawaObject::getProperties(std::shared_ptr<const CompoundPropertyReader> &out) const {
  out.reset();
  OgawaGroup properties;
  // An object with an empty group gets an empty compound, not an error.
  if (group.numChildren() > 0) {
    ErrorChain error = group.childGroup(0, properties);
    if (error.isError()) return ErrorChain(error, kContext, 2, "%s: reading its properties", head.fullName.c_str());
  }
  PropertyHeader header;
  header.kind = PropertyKind::Compound;
  // Property paths are made by adding a slash and the name, so the top passes an empty path to
  // avoid "//name". Compound depth starts again at 0 for each object.
  return makeOgawaCompound(archive, properties, std::move(header), head.fullName == "/" ? "" : head.fullName, 0, out);
}

} // namespace

// The header must already carry the full name. No instance is resolved here, whatever the metadata
// says; getChild does that. out stays null if the object cannot be read.
ErrorChain makeOgawaObject(const ArchiveDataPtr &archive, const OgawaGroup &group, ObjectHeader header, int depth,
                           std::shared_ptr<const ObjectReader> &out) {
  out.reset();
  auto object = std::make_shared<OgawaObject>();
  object->head = std::move(header);
  object->depth = depth;
  object->realFullName = object->head.fullName;
  ErrorChain error = readObject(archive, group, *object);
  if (error.isError()) return error;
  out = std::move(object);
  return {};
}

} // namespace KAlembic
