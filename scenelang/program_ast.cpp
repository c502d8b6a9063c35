// The program of a parse and the merging of later parses into it: a definition that
// repeats an object's type and name adds to the object already there, and a property
// defined again at another time of the time directive becomes an animation.

#include <cstring>

#include "scenelang/ast.h"

namespace KUtils {

namespace {

const char *textOf(const CharString &s) { return s.ptr() ? s.ptr() : ""; }

bool sameText(const CharString &a, const CharString &b) {
  if (!a.ptr() || !b.ptr()) return a.ptr() == b.ptr();
  return strcmp(a.ptr(), b.ptr()) == 0;
}

} // namespace

ProgramAST::ProgramAST() = default;

ProgramAST::~ProgramAST() {
  ObjectAST *o = objects;
  objects = nullptr;
  while (o) {
    ObjectAST *n = o->next;
    o->release();
    o = n;
  }
}

void ProgramAST::release() { delete this; }

std::string ProgramAST::objectKey(const ObjectAST &object) {
  std::string key = textOf(object.type);
  key += '\t';
  key += textOf(object.name);
  return key;
}

void ProgramAST::addObject(ObjectAST *object, double previousTime, double currentTime,
                           std::vector<ObjectAST *> *changed) {
  const std::string key = objectKey(*object);
  auto found = byTypeAndName_.find(key.c_str());
  if (found != byTypeAndName_.end()) {
    ObjectAST *existing = found.value();
    // A TAB inside a type or name can make two different pairs share a key.
    if (sameText(existing->type, object->type) && sameText(existing->name, object->name)) {
      existing->mergeProperties(*object, previousTime, currentTime);
      object->release();
      if (changed) changed->push_back(existing);
      return;
    }
  }
  object->next = objects;
  objects = object;
  byTypeAndName_.insert(key.c_str(), object);
  byName_.insert(textOf(object->name), object);
  ++objectCount;
}

void ProgramAST::emptyMaps() {
  byTypeAndName_.reset();
  byName_.reset();
}

void ProgramAST::mergeFrom(ProgramAST &other, double previousTime, double currentTime,
                           std::vector<ObjectAST *> *changed) {
  ObjectAST *o = other.objects;
  other.objects = nullptr;
  other.objectCount = 0;
  other.emptyMaps();
  while (o) {
    ObjectAST *n = o->next;
    o->next = nullptr;
    addObject(o, previousTime, currentTime, changed);
    o = n;
  }
}

ObjectAST *ProgramAST::findObject(const char *name) const {
  if (!name) return nullptr;
  auto found = byName_.find(name);
  return found == byName_.end() ? nullptr : found.value();
}

ObjectAST *ProgramAST::findObject(const CharString &type, const CharString &name) const {
  ObjectAST probe;
  probe.type = type;
  probe.name = name;
  auto found = byTypeAndName_.find(objectKey(probe).c_str());
  if (found == byTypeAndName_.end()) return nullptr;
  ObjectAST *existing = found.value();
  return sameText(existing->type, type) && sameText(existing->name, name) ? existing : nullptr;
}

void ProgramAST::renameObject(const CharString &oldName, const CharString &newName) {
  auto found = byName_.find(textOf(oldName));
  if (found == byName_.end()) return;
  ObjectAST *object = found.value();
  byName_.erase(textOf(oldName));
  if (byName_.find(textOf(newName)) == byName_.end()) byName_.insert(textOf(newName), object);
  // The type-and-name index follows the new name at once, so a later definition under
  // the new name merges into this object.
  const std::string oldKey = std::string(textOf(object->type)) + '\t' + textOf(oldName);
  auto keyed = byTypeAndName_.find(oldKey.c_str());
  if (keyed != byTypeAndName_.end() && keyed.value() == object) {
    byTypeAndName_.erase(oldKey.c_str());
    const std::string newKey = std::string(textOf(object->type)) + '\t' + textOf(newName);
    byTypeAndName_.insert(newKey.c_str(), object);
  }
}

} // namespace KUtils
