# Kelo.parse_model on a generated model of a million quads over a thousand definitions,
# with 1, 2, 4 and all-but-one workers (the processors are set per run), against the
# floor: the same mesh-helper calls made directly in C++ on the same model with the same
# split. Then faces of 10, 1000 and 10000 corners through Kelo.parse_definition: the time
# per edge must not grow with the corner count.
require 'etc'
require_relative 'kelo_host_bench'

start_kelo_host('parse-model-bench', 'parse_model_floor', "module Kelo; class LiveScene; end; end\n")

def now = Process.clock_gettime(Process::CLOCK_MONOTONIC)

definitions = Integer(ENV.fetch('PARSE_MODEL_BENCH_DEFINITIONS', '1000'))
quads = Integer(ENV.fetch('PARSE_MODEL_BENCH_QUADS', '1000'))
model = SketchupStandin.new_model
red = model.add_material('Red')
t0 = now
definitions.times do |d|
  e = model.add_definition("D#{d}").entities
  quads.times do |q|
    x = (q % 40) * 1.5
    y = (q / 40) * 1.5
    e.add_face([[x, y, d], [x + 1, y, d], [x + 1, y + 1, d], [x, y + 1, d]], front: q.even? ? red : nil)
  end
end
printf("model: %d definitions of %d quads built in %.1f s\n", definitions, quads, now - t0)

cpus = Etc.nprocessors
[1, 2, 4, cpus - 1].uniq.select { |w| w >= 1 && w < cpus }.each do |workers|
  ParseModelFloor.processors = workers + 1
  GC.start
  t0 = now
  result = Kelo.parse_model(model)
  parse = now - t0
  triangles = result.values.sum { |m| m.faces.size / 3 }
  t0 = now
  floor_triangles = ParseModelFloor.run(model, workers)
  floor = now - t0
  printf("parse_model %2d workers: %.3f s, %.1f M triangles/s; floor %.3f s, %.1f M triangles/s; ratio %.2f\n",
         workers, parse, triangles / parse / 1e6, floor, floor_triangles / floor / 1e6, parse / floor)
  raise 'triangle counts differ' unless triangles == floor_triangles
end
ParseModelFloor.processors = cpus

[[10, 1000], [1000, 10], [10_000, 1]].each do |corners, count|
  d = model.add_definition("ring #{corners}")
  count.times do |i|
    ring = (0...corners).map { |k| [Math.cos(2 * Math::PI * k / corners), Math.sin(2 * Math::PI * k / corners), i] }
    d.entities.add_face(ring)
  end
  runs = 5
  t0 = now
  runs.times { Kelo.parse_definition(d) }
  per_edge = (now - t0) / runs / (corners * count)
  printf("faces of %5d corners: %.1f ns per edge\n", corners, per_edge * 1e9)
end
