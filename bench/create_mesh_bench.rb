# Kelo.create_mesh of a template of two million triangles (a grid of a thousand by a thousand
# quads) into the stand-in renderer, against the floor: one plain copy of the same table bytes
# in the same process. create_mesh copies each table once into the renderer's word form; the
# stand-in then keeps the values, which is part of what is measured.
require 'fiddle'
require_relative 'kelo_host_bench'
build = start_kelo_host('create-mesh-bench', 'create_mesh_floor', "module Kelo; end\n")

def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)

side = Integer(ENV.fetch('CREATE_MESH_BENCH_SIDE', '1000'))
points = Kelo::VectorTable.new
normals = Kelo::VectorTable.new
uvs1 = Kelo::VectorTable.new
uvs2 = Kelo::VectorTable.new
faces = Kelo::IntTable.new
slots = Kelo::IntTable.new
edges = Kelo::IntTable.new
t0 = now
(side + 1).times do |j|
  (side + 1).times do |i|
    points.appendVector(i.to_f, j.to_f, 0.0)
    normals.appendVector(0.0, 0.0, 1.0)
    uvs1.appendVector(i.to_f / side, j.to_f / side, 1.0)
    uvs2.appendVector(j.to_f / side, i.to_f / side, 1.0)
  end
end
side.times do |j|
  side.times do |i|
    a = j * (side + 1) + i
    b = a + 1
    c = a + side + 2
    d = a + side + 1
    faces.appendInt(a); faces.appendInt(b); faces.appendInt(c)
    faces.appendInt(a); faces.appendInt(c); faces.appendInt(d)
    slots.appendInt(i % 4); slots.appendInt(i % 4)
  end
end
((2 * side * side + 29) / 30).times { edges.appendInt(-1) }
triangles = 2 * side * side
printf("template: %d triangles, %d vertices built in %.1f s\n", triangles, (side + 1)**2, now - t0)

# The stand-in's failure injection: with the plugin's creation refused, create_mesh does
# only its own part (the word arrays) and sends nothing.
sdk = Fiddle.dlopen(File.join(build, 'bin', 'kelolumkit', 'bin', 'libKeloSDKLibrary.so'))
inject = Fiddle::Function.new(sdk['KeloSDKTest_injectFailure'], [Fiddle::TYPE_VOIDP, Fiddle::TYPE_INT],
                              Fiddle::TYPE_VOID)

runs = Integer(ENV.fetch('CREATE_MESH_BENCH_RUNS', '5'))
tables = [points, faces, normals, uvs1, uvs2, slots, edges]
best = Hash.new(Float::INFINITY)
bytes = 0
measure = lambda do |what, &work|
  GC.start
  t0 = now
  work.call
  best[what] = [best[what], now - t0].min
end
runs.times do
  measure.call(:create) { Kelo.create_mesh('/Bench', *tables[0, 7], false) }
  inject.call('Kelo_KeloRenderer_newPlugin', 1)
  measure.call(:words) { Kelo.create_mesh('/Bench', *tables[0, 7], false) }
  measure.call(:copy) { bytes = CreateMeshFloor.copy(*tables) }
end
printf("create_mesh: %.3f s (%.1f M triangles/s), of which the plug-in's word arrays %.3f s; " \
       "plain copy of the %.0f MB of tables: %.3f s; ratio %.1f (word arrays alone %.1f)\n",
       best[:create], triangles / best[:create] / 1e6, best[:words], bytes / 1e6, best[:copy],
       best[:create] / best[:copy], best[:words] / best[:copy])
