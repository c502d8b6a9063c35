#include "meshfile/subdivide_mesh_to_file.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>

#include "meshfile/hair_voxel_subdivider.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/particle_voxel_subdivider.h"
#include "meshfile/voxel_merge.h"
#include "meshfile/voxel_subdivider.h"
#include "meshfile/voxel_write_queue.h"
#include "utils/char_string.h"
#include "utils/file_access.h"
#include "utils/file_replacement.h"
#include "utils/file_stream.h"
#include "utils/path_utils.h"
#include "utils/pending_writes.h"

namespace KUtils {

namespace {

constexpr const char *kContext = "KUtils::subdivideMeshToFile";

enum Kind { KIND_MESH = 0, KIND_HAIR = 1, KIND_PARTICLES = 2, KIND_NONE = 3 };

const uint32_t kKindFlags[3] = {VOXEL_MESH, VOXEL_HAIR, VOXEL_PARTICLES};
const int kListChannels[3] = {CH_OBJECT_LIST, CH_HAIR_OBJECT_LIST, CH_PARTICLE_OBJECT_LIST};
const char *const kSplitTasks[3] = {"Subdividing mesh voxel", "Subdividing hair voxel", "Subdividing particle voxel"};
const char *const kSaveTasks[3] = {"Saving mesh voxel", "Saving hair voxel", "Saving particle voxel"};

Kind kindOf(uint32_t flags) {
  if (flags & VOXEL_MESH) return KIND_MESH;
  if (flags & VOXEL_HAIR) return KIND_HAIR;
  if (flags & VOXEL_PARTICLES) return KIND_PARTICLES;
  return KIND_NONE;
}

// The three splitters behind one set of calls.
class Splitter {
public:
  Splitter(Kind kind, ProgressCallback *progress) : kind(kind) {
    switch (kind) {
    case KIND_MESH: mesh.reset(new VoxelSubdivider(progress)); break;
    case KIND_HAIR: hair.reset(new HairVoxelSubdivider(progress)); break;
    default: particles.reset(new ParticleVoxelSubdivider(progress)); break;
    }
  }
  MeshInterface *source() {
    return kind == KIND_MESH ? static_cast<MeshInterface *>(mesh.get())
                             : (kind == KIND_HAIR ? static_cast<MeshInterface *>(hair.get()) : particles.get());
  }
  void subdivide(MeshVoxel *voxel, const SubdivideParams &p) {
    if (kind == KIND_MESH)
      mesh->subdivideVoxel(voxel, p.facesPerVoxel);
    else if (kind == KIND_HAIR)
      hair->subdivideVoxel(voxel, p.segmentsPerVoxel);
    else
      particles->subdivideVoxel(voxel, p.particlesPerVoxel);
  }
  void freeOrder() {
    if (kind == KIND_MESH)
      mesh->freeOrder();
    else if (kind == KIND_HAIR)
      hair->freeOrder();
    else
      particles->freeOrder();
  }

private:
  Kind kind;
  std::unique_ptr<VoxelSubdivider> mesh;
  std::unique_ptr<HairVoxelSubdivider> hair;
  std::unique_ptr<ParticleVoxelSubdivider> particles;
};

void findPreviewVoxel(MeshInterface *mesh, Box &box, MeshVoxel *&voxel) {
  voxel = nullptr;
  for (int i = mesh->getNumVoxels() - 1; i >= 0; --i) {
    if (!(mesh->getVoxelFlags(i) & VOXEL_PREVIEW)) continue;
    voxel = mesh->getVoxel(i, nullptr);
    box = mesh->getVoxelBBox(i);
    return;
  }
}

void loadObjectList(MeshVoxel *voxel, MeshObjectList *&list, int channelId) {
  list = nullptr;
  const MeshChannel *c = voxel ? voxel->getChannel(channelId) : nullptr;
  if (!c || !c->data || c->byteSize() > kMaxChannelBytes) return;
  list = new MeshObjectList;
  if (list->readFromBuffer(static_cast<const char *>(c->data), int(c->byteSize())).isError()) {
    delete list;
    list = nullptr;
  }
}

void storeObjectList(MeshVoxel *voxel, MeshObjectList *&list, int channelId) {
  MeshChannel *c = voxel && list ? voxel->getChannel(channelId) : nullptr;
  if (c) {
    int size = 0;
    list->writeToBuffer(nullptr, &size);
    if (c->elementSize != uint32_t(size) || c->numElements != 1 || !c->data) {
      c->freeData();
      c->init(uint32_t(size), 1, uint16_t(channelId), 0, CHANNEL_PLAIN, true);
    }
    if (c->data)
      list->writeToBuffer(static_cast<char *>(c->data), &size);
    else
      c->numElements = 0;
  }
  delete list;
  list = nullptr;
}

// The element counts that a piece adds to its object: vertices and faces, hair vertices
// and strands, particles twice.
void pieceCounts(Kind kind, MeshVoxel *v, int &a, int &b) {
  auto countOf = [v](int id) {
    const MeshChannel *c = v->getChannel(id);
    return c ? int(c->numElements) : 0;
  };
  auto dependentCount = [&](int id) {
    const MeshChannel *c = v->getChannel(id);
    return c ? countOf(c->depId) : 0;
  };
  if (kind == KIND_MESH) {
    a = countOf(CH_VERTICES);
    b = dependentCount(CH_VERTICES);
  } else if (kind == KIND_HAIR) {
    a = countOf(CH_HAIR_VERTICES);
    b = dependentCount(CH_HAIR_VERTICES);
  } else {
    a = b = countOf(CH_PARTICLE_POSITIONS);
  }
}

struct RunState {
  MeshInterface *mesh;
  const SubdivideParams &params;
  ProgressCallback *progress;
  IncrementalSave *save;
  bool aborted = false;
  bool writeFailed = false;
  // Triangles, strands and particles of the pieces written.
  int64_t elements = 0;
  float pointSize = 0.0f; // above 0: mesh pieces get point-cloud levels
  // With more than one worker: the pieces are compressed on the pool, written in order.
  VoxelWriteQueue *queue = nullptr;
};

// Pieces handed to the pool per worker: enough that no worker waits while the next
// pieces are cut, few enough that the pieces in memory stay a small fixed number.
constexpr int kPiecesInFlightPerWorker = 2;

bool abortRequested(RunState &run) {
  if (run.progress && run.progress->getAbortCode() != 0) run.aborted = true;
  return run.aborted;
}

void writeFrame(RunState &run) {
  MeshInterface *mesh = run.mesh;
  ProgressCallback *progress = run.progress;
  Box previewBox(0);
  MeshVoxel *preview = nullptr;
  findPreviewVoxel(mesh, previewBox, preview);
  MeshObjectList *lists[3] = {nullptr, nullptr, nullptr};
  auto loadLists = [&]() {
    for (int k = 0; k < 3; ++k) {
      loadObjectList(preview, lists[k], kListChannels[k]);
      if (lists[k]) lists[k]->resetCounts();
    }
  };
  if (preview) loadLists();

  // With merging, the splitters cut one merged voxel per kind instead of each source voxel;
  // the merge lives until the end of the frame.
  MeshInterface *source = mesh;
  std::unique_ptr<VoxelMerge> merge;
  if (run.params.mergeVoxels) {
    merge = std::make_unique<VoxelMerge>(mesh, progress);
    merge->mergeAll(lists[0], lists[1], lists[2]);
    source = merge.get();
  }
  int kindIndex[3] = {0, 0, 0};
  int written = 0;
  const int n = source->getNumVoxels();
  for (int i = 0; i < n && !run.aborted && !run.writeFailed; ++i) {
    if (progress) {
      progress->info("Processing voxel %i of %i", i + 1, n);
      progress->setTask("Reading voxel");
      progress->beginProgress();
      progress->endProgress();
    }
    const Kind kind = kindOf(source->getVoxelFlags(i));
    if (kind == KIND_NONE) continue;
    MeshVoxel *voxel = source->getVoxel(i, nullptr);
    if (!voxel) continue;
    // The pieces live in the splitter: pieces still being compressed keep it.
    auto splitter = std::make_shared<Splitter>(kind, progress);
    if (progress) {
      progress->setTask(kSplitTasks[kind]);
      progress->beginProgress();
    }
    splitter->subdivide(voxel, run.params);
    if (progress) progress->endProgress();
    MeshInterface *pieces = splitter->source();
    const int count = pieces->getNumVoxels();
    MeshObjectList *list = lists[kind];
    const int index = kindIndex[kind];
    if (progress) {
      progress->setTask(kSaveTasks[kind]);
      progress->setTotal(count);
      progress->beginProgress();
    }
    int done = 0;
    for (int p = 0; p < count; ++p) {
      MeshVoxel *v = pieces->getVoxel(p, nullptr);
      if (!v) continue;
      if (list && index < list->getNumObjects()) {
        int a = 0, b = 0;
        pieceCounts(kind, v, a, b);
        list->addObjectCounts(index, a, b);
      }
      run.elements += int64_t(v->getNumFaces()) + v->getNumHairs() + v->getNumParticles();
      // Mesh pieces carry their point-cloud levels when a point size was given.
      const float pointSize = kind == KIND_MESH ? run.pointSize : 0.0f;
      const Box box = pieces->getVoxelBBox(p);
      int ok;
      if (run.queue) {
        // A piece handed over counts as written: every piece handed over reaches the
        // file, or the whole run fails.
        ok = run.queue->add(v, box, kKindFlags[kind], pointSize, splitter);
      } else {
        if (pointSize > 0.0f) v->buildPointCloud(pointSize);
        ok = mesh->incrementalSave_addVoxel(v, &box, kKindFlags[kind], run.save);
        v->freeMem();
      }
      if (!ok) {
        run.writeFailed = true;
        break;
      }
      ++done;
      if (progress) progress->setProgress(p);
      if (abortRequested(run)) break;
    }
    // Only the pieces that reached the file count, so the ranges stay true after an abort.
    if (list && index < list->getNumObjects()) list->setObjectVoxelRange(index, written, written + done);
    splitter->freeOrder();
    if (progress) progress->endProgress();
    source->releaseVoxel(voxel, nullptr);
    written += done;
    kindIndex[kind] += 1;
  }

  // The frame's pieces are all in the file before its preview and before the next
  // frame's table starts.
  if (run.queue && !run.queue->finish()) run.writeFailed = true;
  if (!preview && !run.writeFailed) {
    findPreviewVoxel(mesh, previewBox, preview);
    if (preview) loadLists();
  }
  if (preview) {
    if (!run.writeFailed) {
      written += 1;
      for (int k = 0; k < 3; ++k) {
        if (!lists[k]) continue;
        lists[k]->setNumVoxels(written);
        storeObjectList(preview, lists[k], kListChannels[k]);
      }
      if (!mesh->incrementalSave_addVoxel(preview, &previewBox, VOXEL_PREVIEW, run.save)) run.writeFailed = true;
    }
    mesh->releaseVoxel(preview, nullptr);
  }
  for (MeshObjectList *list : lists) delete list;
}

// Calls undo when the scope is left by an exception (running out of memory on the way,
// which a caller catches and reports): what a failure undoes, such an exception undoes too.
template <typename Undo> class UndoOnException {
public:
  explicit UndoOnException(Undo &undo) : undo_(undo), pending_(std::uncaught_exceptions()) {}
  ~UndoOnException() {
    if (armed_ && std::uncaught_exceptions() > pending_) undo_();
  }
  // Once the save is in place there is nothing left to undo: an exception after it must not
  // cut an append that the header already names.
  void dismiss() { armed_ = false; }
  UndoOnException(const UndoOnException &) = delete;
  UndoOnException &operator=(const UndoOnException &) = delete;

private:
  Undo &undo_;
  int pending_;
  bool armed_ = true;
};

} // namespace

ErrorChain subdivideMeshToFile(MeshInterface *mesh, const char *fileName, const SubdivideParams &params,
                               ProgressCallback *progress, int append, int makePointCloud, float pointSize,
                               const char *writeTo) {
  if (!mesh || !fileName || !*fileName) return ErrorChain(kContext, -1, "No mesh or no file name");
  // An append too writes only into a regular file: the size of a device tells nothing.
  const int kind = checkOutputFile(fileName);
  if (kind != 0)
    return ErrorChain(kContext, kind, "Cannot write file \"%s\": %s", fileName, fileWriteErrorText(kind).c_str());

  // The file the bytes go to: the output itself, or the caller's temporary file.
  const char *file = writeTo ? writeTo : fileName;
  PFileStream stream;
  FileReplacement replacement;
  // Appending to a file that is not there yet (or is empty) starts it.
  struct stat existing {};
  if (append && (stat(file, &existing) != 0 || existing.st_size == 0)) append = 0;
  int64_t appendedAt = 0;
  // What a process that ends mid-append cuts off again.
  std::unique_ptr<PendingAppend> pendingAppend;
  if (writeTo && !append) {
    const int code = stream.create(writeTo, 0);
    if (code != 0)
      return ErrorChain(kContext, code, "Cannot create file \"%s\": %s", fileName, fileWriteErrorText(code).c_str());
  } else if (append) {
    const int code = stream.create(file, 1);
    if (code != 0)
      return ErrorChain(kContext, code, "Cannot create file \"%s\": %s", fileName, fileWriteErrorText(code).c_str());
    // Two appends at once would each write their frame over the other's tables: the
    // later one waits, then reads the tables the first one left.
    while (flock(stream.getHandle(), LOCK_EX) != 0 && errno == EINTR) {
    }
    appendedAt = stream.size();
    pendingAppend = std::make_unique<PendingAppend>(stream.getHandle(), appendedAt);
  } else {
    const int code = replacement.open(fileName, stream);
    if (code != 0)
      return ErrorChain(kContext, code, "Cannot create file \"%s\": %s", fileName, fileWriteErrorText(code).c_str());
  }
  // Where an append's header names the tables, and which tables it named before.
  int64_t headerTablesAt = -1;
  int64_t previousTables = -1;
  // A failed run leaves the file as it was: a new file is dropped, and what an append
  // added is cut off again. The header names the new tables only at the very end, but the
  // close after it can still fail: the header then names the old tables again before the
  // bytes it pointed at go (in this order, so that a file left between the two reads).
  auto dropPartial = [&]() {
    if (append) {
      if (stream.isOpen() || stream.create(file, 1) == 0) {
        if (headerTablesAt >= 0) MeshInterface::incrementalSave_restoreHeader(&stream, headerTablesAt, previousTables);
        stream.seek(appendedAt);
        stream.setEndOfFile();
        stream.close();
      }
    } else {
      // A caller's temporary file (writeTo) is the caller's to drop.
      stream.close();
      replacement.discard();
    }
  };
  UndoOnException<decltype(dropPartial)> undoOnException(dropPartial);

  IncrementalSave *save = mesh->incrementalSave_begin(&stream, append);
  // Held until incrementalSave_end takes it over; the writers of the queue, made after
  // it, end before it goes.
  std::unique_ptr<IncrementalSave> ownedSave(save);
  if (!save) {
    // The header could not be written (a full disk, a size limit) or, for an append, the
    // file's own header and tables could not be read back.
    const int writeError = stream.writeError();
    dropPartial();
    if (writeError)
      return ErrorChain(kContext, -2, "Write failed for file \"%s\": %s", fileName,
                        fileWriteErrorText(writeError).c_str());
    return ErrorChain(kContext, -1, "Cannot %s file \"%s\": %s", append ? "append to" : "write", fileName,
                      append ? "its header or voxel tables cannot be read" : "its header cannot be written");
  }
  if (append && stream.tell() != appendedAt) {
    // The begin cut off what a killed append had left: what this one adds starts there.
    appendedAt = stream.tell();
    pendingAppend = std::make_unique<PendingAppend>(stream.getHandle(), appendedAt);
  }
  save->pendingAppend = pendingAppend.get();
  if (append) {
    headerTablesAt = save->tableOffsetPosition;
    previousTables = save->previousTables;
  }
  if (progress) {
    progress->info("Subdividing mesh to file \"%s\"", fileName);
    progress->setAbortCode(0);
  }

  RunState run{mesh, params, progress, save};
  run.pointSize = makePointCloud ? pointSize : 0.0f;
  const int workers = params.numThreads > 0 ? params.numThreads : getDefaultNumThreads();
  std::unique_ptr<VoxelWriteQueue> queue;
  if (workers > 1) {
    queue = std::make_unique<VoxelWriteQueue>(save, params.threads, workers, workers * kPiecesInFlightPerWorker);
    run.queue = queue.get();
  }
  const int frames = params.currentFrameOnly ? 1 : mesh->getNumFrames();
  for (int f = 0; f < frames && !run.aborted && !run.writeFailed; ++f) {
    if (progress) progress->info("Subdividing frame %i of %i", f + 1, frames);
    if (f > 0 && !mesh->incrementalSave_newFrame(save)) run.writeFailed = true;
    if (!params.currentFrameOnly) mesh->setCurrentFrame(float(f));
    writeFrame(run);
  }

  // A source that met damaged data while its voxels were read has handed over only part
  // of them: nothing of it is kept.
  queue.reset();
  const ErrorChain readError = mesh->getReadError();
  if (readError.isError()) {
    ownedSave.reset();
    dropPartial();
    return readError;
  }
  // A source that gave no triangle, strand or particle in any frame (a point cloud, a file of
  // lines, an empty scene mesh) is no mesh: a file of it would report a conversion that
  // converted nothing.
  if (params.refuseEmpty && run.elements == 0 && !run.aborted && !run.writeFailed) {
    ownedSave.reset();
    dropPartial();
    return ErrorChain(kContext, kNoElementsCode,
                      "The input holds no faces, hairs or particles: only meshes, hair and particles are converted, "
                      "nothing is written to \"%s\"",
                      fileName);
  }
  const int ended = mesh->incrementalSave_end(ownedSave.release());
  // The reason the system gave for the first write that failed (a full disk, a size limit).
  const int writeError = stream.writeError();
  const int closed = stream.close();
  if (!ended || run.writeFailed) {
    dropPartial();
    return ErrorChain(kContext, -2, "Write failed for file \"%s\": %s", fileName,
                      fileWriteErrorText(writeError ? writeError : EIO).c_str());
  }
  if (closed != 0) {
    dropPartial();
    return ErrorChain(kContext, -2, "Could not close stream for file \"%s\": %s", fileName,
                      fileWriteErrorText(closed).c_str());
  }
  undoOnException.dismiss();
  if (!append && !writeTo) {
    const int code = replacement.commit();
    if (code != 0)
      return ErrorChain(kContext, code, "Cannot write file \"%s\": %s", fileName, fileWriteErrorText(code).c_str());
  }
  if (run.aborted) {
    const int code = progress ? progress->getAbortCode() : -1;
    return ErrorChain(kContext, code, "Aborted; \"%s\" holds the voxels written before the abort", fileName);
  }
  if (progress) progress->info("Mesh successfully subdivided to file \"%s\"", fileName);
  return ErrorChain();
}

} // namespace KUtils
