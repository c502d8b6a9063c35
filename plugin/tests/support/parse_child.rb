# A child process of the model-parsing tests, so that a test can choose its processors
# (taskset) and its debug sink. Modes: "split" parses ten definitions and prints the
# result as JSON; "error" makes the main thread's Ruby route raise while the workers run,
# prints the error and writes "after" to the debug sink once the call has returned; "huge"
# parses a definition counted as 4,194,305 faces beside an ordinary one and prints the
# point counts of both.
require 'model_test_helper'
include ModelTest

ModelTest.start
model = SketchupStandin.new_model
case ARGV[0]
when 'split'
  red = model.add_material('Red')
  10.times do |i|
    d = model.add_definition("D#{i}")
    d.entities.add_face([[0, 0, i], [3, 0, i], [3, 3, i], [0, 3, i]], holes: [[[1, 1, i], [2, 1, i], [2, 2, i]]],
                        front: red)
    square(d.entities, 5, 0, 1 + i, front: i.even? ? red : nil)
  end
  square(model.entities, 0, 0, 1)
  puts JSON.generate(ModelTest.dump_all(Kelo.parse_model(model)))
when 'huge'
  huge = model.add_definition('Huge')
  square(huge.entities, 0, 0, 1)
  huge.entities_face_repeats = 4_194_305
  small = model.add_definition('Small')
  square(small.entities, 0, 0, 1)
  result = Kelo.parse_model(model)
  puts [huge, small].map { |d| ModelTest.dump(result[d.entityID])['points'].size }.inspect
when 'error'
  40.times do |i|
    d = model.add_definition("Busy #{i}")
    ring = (0...400).map { |k| [Math.cos(k * Math::PI / 200) * 10, Math.sin(k * Math::PI / 200) * 10, i] }
    20.times { |j| d.entities.add_face(ring.map { |x, y, z| [x + 30 * j, y, z] }) }
  end
  window = model.add_definition('Window')
  window.cuts_opening = true
  bad = square(model.entities, 0, 0, 1)
  model.entities.add_instance(window, Geom::Transformation.new)
  bad.define_singleton_method(:mesh) { |*| raise IOError, 'the host failed' }
  begin
    Kelo.parse_model(model)
    puts 'nothing raised'
  rescue IOError => e
    File.open(ENV.fetch('KELO_DEBUG_OUTPUT'), 'a') { |f| f.puts('after') }
    puts "IOError: #{e.message}"
    puts "protected: #{Kelo::GC_PROTECT.size}"
  end
end
