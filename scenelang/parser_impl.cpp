/*
 * Drives one file through preprocessor, tokenizer and grammar, binds the references of the
 * resulting program, then either keeps that program as the held one or merges it into the one
 * already held. Wrappers in objects_ mirror the held program's objects, and a merge records the
 * slot where its new objects begin and which older objects it changed, which enumObjects later
 * selects by. Errors end in error_ with a result of 0, whether they were thrown or reported by a
 * step. Nodes, wrappers and streams stay until freeObjects, which the destructor also calls.
 */
#include "scenelang/parser_impl.h"

#include <new>
#include <unordered_map>

#include "scenelang/decoration_visitor.h"
#include "scenelang/scene_exceptions.h"
#include "scenelang/scene_grammar.h"
#include "scenelang/tokenizer.h"

namespace KUtils {

// Gives null, not an exception, when the memory for the parser cannot be had.
Parser *newParser() { return new (std::nothrow) ParserImpl(); }

void deleteParser(Parser *parser) { delete parser; }

ParserImpl::~ParserImpl() { freeObjects(); }

int32_t ParserImpl::parse(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress) {
  return run(fileName, names, progress, nullptr, false);
}

int32_t ParserImpl::parse(const char *fileName, ProgressCallback *progress, const char *nameAffix, bool affixAfter) {
  return run(fileName, nullptr, progress, nameAffix, affixAfter);
}

int32_t ParserImpl::parse(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress,
                          const char *nameAffix, bool affixAfter) {
  return run(fileName, names, progress, nameAffix, affixAfter);
}

int32_t ParserImpl::run(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress,
                        const char *nameAffix, bool affixAfter) {
  int32_t result = 0;
  try {
    // When this throws, result keeps its 0, so the caller sees a failure and finds the reason in
    // error_.
    result = drive(fileName, names, progress, nameAffix, affixAfter);
  } catch (const InvalidSourceFile &e) {
    // Raised before the grammar took over (the first character is read when the
    // tokenizer is made, which may run an include): the place is where the reading stood.
    error_ = ErrorInfo(preprocessor_.currentFileName(), preprocessor_.currentLine(), e.message());
    error_.setUnreadable(e.unreadable());
  }
  // A run that followed its files with the current directory gives the process its
  // directory back, so relative names given by the user keep their meaning.
  preprocessor_.restoreDirectory();
  return result;
}

int32_t ParserImpl::drive(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress,
                          const char *nameAffix, bool affixAfter) {
  preprocessor_.addIncludePaths(includeText_.ptr());
  if (!preprocessor_.begin(fileName, progress)) {
    error_ = preprocessor_.errorInfo();
    return 0;
  }
  Tokenizer tokenizer(preprocessor_);
  SceneGrammar grammar(tokenizer, pools_);
  grammar.setNameAffix(CharString(nameAffix), affixAfter);
  // The grammar records references only when a name callback was given.
  grammar.setRecordReferences(names != nullptr);
  ProgramAST *program = grammar.parseProgram();
  if (!program) {
    error_ = grammar.errorInfo();
    return 0;
  }
  // The first program becomes the held one. From here on, held_ == program tells a first file from
  // a later one that has to be merged.
  if (!held_) held_ = program;

  DecorationVisitor decoration;
  decoration.setProgram(program);
  decoration.setParser(this);
  try {
    decoration.resolveProgram();
  } catch (const BadRefException &e) {
    // A first program that fails to bind must not stay held, as it is released on the next line. A
    // later one leaves the held program as it was, since the merge has not begun.
    if (held_ == program) held_ = nullptr;
    program->release();
    error_.setMessage(e.message());
    error_.setLine(0);
    return 0;
  }

  // Taken before the merge, which adds properties to the held nodes: the difference afterwards
  // tells how many are new to each wrapper.
  for (ObjectImpl *wrapper : objects_) wrapper->rememberedCount = wrapper->getNumProperties();

  if (held_ != program) {
    firstNew_ = int32_t(objects_.size());
    changed_.clear();
    mergeIntoHeld(program, decoration);
    const int32_t count = held_->objectCount;
    objects_.resize(size_t(count), nullptr);
    int32_t index = firstNew_;
    // New objects are taken from the head of the held list, as many as objectCount has grown. With
    // 10 wrappers held and a count of 13, the first three nodes get slots 10, 11 and 12; older
    // wrappers keep their slots.
    for (ObjectAST *o = held_->objects; o && index < count; o = o->next, ++index) {
      ObjectImpl *wrapper = takeWrapper();
      wrapper->setObject(o);
      objects_[size_t(index)] = wrapper;
    }
    for (ObjectAST *o : changed_) {
      auto *wrapper = static_cast<ObjectImpl *>(o->object);
      if (!wrapper) continue;
      int32_t count = 0;
      for (PropertyAST *p = o->properties; p; p = p->next) ++count;
      // The merge put the added properties at the head of the list, in definition order;
      // their wrappers go ahead of the existing ones in that order.
      std::vector<PropertyAST *> added;
      PropertyAST *p = o->properties;
      // With 5 properties now and 3 remembered, the first two of the list are the added ones.
      for (int32_t i = 0; i < count - wrapper->rememberedCount && p; ++i, p = p->next) added.push_back(p);
      // Walked backwards, so the first of the added properties is handed over last.
      for (auto it = added.rbegin(); it != added.rend(); ++it) wrapper->addProperty(*it);
    }
  } else {
    const int32_t count = program->objectCount;
    objects_.assign(size_t(count), nullptr);
    firstNew_ = 0;
    int32_t k = 0;
    for (ObjectAST *o = program->objects; o && k < count; o = o->next, ++k) {
      ObjectImpl *wrapper = takeWrapper();
      wrapper->setObject(o);
      // The list is stored back to front: of three objects, the head gets slot 2 and the tail slot
      // 0.
      objects_[size_t(count - 1 - k)] = wrapper;
    }
  }
  grammar.applyObjectNames(*held_, names);
  return 1;
}

// The merge releases the nodes of every object and property the held program already
// has. References of the new file were bound to those nodes, so they are moved to the
// surviving ones (with the referrer records) before the nodes go.
void ParserImpl::mergeIntoHeld(ProgramAST *program, const DecorationVisitor &decoration) {
  std::unordered_map<const ObjectAST *, ObjectAST *> movedObjects;
  std::unordered_map<const PropertyAST *, PropertyAST *> movedProperties;
  for (ObjectAST *o = program->objects; o; o = o->next) {
    ObjectAST *existing = held_->findObject(o->type, o->name);
    if (!existing) continue;
    movedObjects[o] = existing;
    for (PropertyAST *p = o->properties; p; p = p->next) {
      PropertyAST *survivor = existing->findProperty(p->name);
      if (!survivor) continue;
      movedProperties[p] = survivor;
      if (p->referrers) {
        PropertyAST::Referrer *last = p->referrers;
        while (last->next) last = last->next;
        // The new file's referrers go in front of the survivor's own chain. The old node then lets
        // go of them, so that a single property owns the joined chain.
        last->next = survivor->referrers;
        survivor->referrers = p->referrers;
        p->referrers = nullptr;
      }
    }
  }
  held_->mergeFrom(*program, preprocessor_.previousTime(), preprocessor_.currentTime(), &changed_);
  program->release();
  // Without an object common to both programs nothing was moved, and no reference needs a new
  // target.
  if (movedObjects.empty()) return;
  for (PropertyReferenceAST *reference : decoration.references()) {
    // The nodes used as keys may be gone by now; only their addresses are compared, never their
    // contents.
    auto found = movedProperties.find(reference->target);
    if (found != movedProperties.end()) reference->target = found->second;
  }
  for (PropertyAST::Referrer *referrer : decoration.referrers()) {
    auto object = movedObjects.find(referrer->object);
    if (object != movedObjects.end()) referrer->object = object->second;
    auto property = movedProperties.find(referrer->property);
    if (property != movedProperties.end()) referrer->property = property->second;
  }
}

ObjectImpl *ParserImpl::takeWrapper() {
  ObjectImpl *wrapper = objectPool_.take();
  wrapper->reset();
  return wrapper;
}

// Wrappers are reset and go back to their pool before the nodes they stand for are released, and
// the pools are destroyed only after both. Closing the preprocessor also empties its set of opened
// files, so the same file can be parsed again.
void ParserImpl::freeObjects() {
  for (ObjectImpl *wrapper : objects_) {
    if (!wrapper) continue;
    wrapper->reset();
    objectPool_.release(static_cast<PoolElement<ObjectImpl> *>(wrapper));
  }
  if (held_) {
    held_->release();
    held_ = nullptr;
  }
  objectPool_.destroy();
  pools_.destroy();
  std::vector<ObjectImpl *>().swap(objects_);
  changed_.clear();
  preprocessor_.closeAll();
  firstNew_ = 0;
}

// Mode 0 visits all objects, 2 those changed by the last merge, and other values those from
// firstNew_ on, which after a first file means all. A callback returning 0 stops the walk; the
// call that stopped it is counted in the result.
int32_t ParserImpl::enumObjects(EnumObjCallback *callback, int32_t mode) {
  if (!callback) return 0;
  int32_t calls = 0;
  auto call = [&](Object *object) {
    ++calls;
    return callback->onObject(object) != 0;
  };
  if (mode == 2) {
    for (ObjectAST *o : changed_)
      if (!call(o->object)) break;
    return calls;
  }
  const size_t from = mode == 0 ? 0 : size_t(firstNew_);
  for (size_t i = from; i < objects_.size(); ++i)
    if (!call(objects_[i])) break;
  return calls;
}

Object *ParserImpl::findObject(const char *name) {
  if (!held_ || !name) return nullptr;
  ObjectAST *o = held_->findObject(name);
  return o ? o->object : nullptr;
}

void ParserImpl::setIncludePaths(const char *paths) {
  // Text that is already our own buffer is left alone, as assigning it would read from the string
  // being replaced.
  if (paths && paths == includeText_.ptr()) return;
  includeText_ = paths ? CharString(paths) : CharString();
}

} // namespace KUtils
