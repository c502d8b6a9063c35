# Templates parsed from faces with several holes, concave outlines and a transformed
# (edited) definition, through both routes, checked by an independent Python reading of
# the faces with shapely (tests/support/template_oracle.py).
require 'minitest/autorun'
require 'model_test_helper'
require 'open3'

class TemplateOracleTest < Minitest::Test
  include ModelTest

  def star(cx, cy, z, radius, count, seed)
    rng = Random.new(seed)
    angles = Array.new(count) { rng.rand * 2 * Math::PI }.sort
    angles.map { |a| r = radius * (0.5 + 0.5 * rng.rand); [cx + r * Math.cos(a), cy + r * Math.sin(a), z] }
  end

  def test_triangles_cover_each_face_and_exactly_the_visible_loop_edges_are_marked
    ModelTest.start
    model = SketchupStandin.new_model
    cases = []
    add = lambda do |definition, name, outer, holes: [], hidden: []|
      face = definition.entities.add_face(outer, holes: holes)
      hidden.each { |k| face.set_edge_hidden(0, k, true) }
      cases << { 'name' => name, 'definition' => definition, 'outer' => outer, 'holes' => holes,
                 'hidden_outline_edges' => hidden }
    end
    concave = model.add_definition('Concave')
    5.times { |i| add.call(concave, "star #{i}", star(0, 0, i, 10, 8 + 5 * i, i), hidden: [i]) }
    holes = model.add_definition('Holes')
    add.call(holes, 'wall', [[0, 0, 0], [10, 0, 0], [10, 0, 3], [0, 0, 3]],
             holes: [[[1, 0, 1], [2, 0, 1], [2, 0, 2], [1, 0, 2]], [[4, 0, 1], [5, 0, 1], [5, 0, 2], [4, 0, 2]],
                     [[7, 0, 0.5], [7.5, 0, 2.5], [8, 0, 0.5]]], hidden: [1])
    add.call(holes, 'plate', star(0, 0, 5, 20, 30, 99).map { |x, y, z| [x, z, y] },
             holes: [[[-2, 5, -2], [-2, 5, 2], [2, 5, 2], [2, 5, -2]], [[5, 5, 5], [6, 5, 5], [6, 5, 6]]])
    # The edited definition: its faces come out moved by the inverse edit transform.
    edited = model.add_definition('Edited')
    add.call(edited, 'edited', star(3, 3, 1, 5, 12, 7), holes: [[[2, 2, 1], [3, 2, 1], [3, 3, 1]]])
    instance = model.entities.add_instance(edited, Geom::Transformation.new([1, 2, 3]))
    model.active_path = [instance]
    model.edit_transform = Geom::Transformation.new([0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1])
    inverse = model.edit_transform.inverse.to_a
    linear_and_offset = [0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14].map { |k| inverse[k] }
    # The same definitions again through the Ruby route: a cut-opening window inside them.
    window = model.add_definition('Window')
    window.cuts_opening = true
    [concave, holes, edited].each { |d| d.entities.add_instance(window, Geom::Transformation.new) }

    ruby_route = Kelo.parse_model(model)
    window.cuts_opening = false
    c_route = Kelo.parse_model(model)
    [concave, holes, edited].each do |d|
      assert_equal ModelTest.dump(c_route[d.entityID]), ModelTest.dump(ruby_route[d.entityID]), d.name
    end
    assert_equal [concave, holes, edited].map(&:entityID), ruby_route.keys.first(3)

    input = cases.group_by { |c| c['definition'] }.map do |d, list|
      { 'name' => d.name, 'transform' => d == edited ? linear_and_offset : nil,
        'faces' => list.map { |c| c.reject { |k, _| %w[definition name].include?(k) } },
        'template' => ModelTest.dump(c_route[d.entityID]) }
    end
    # Enough triangles that the visibility runs over several entries.
    assert_operator input[0]['template']['faces'].size, :>, 90
    out, status = Open3.capture2e('/usr/bin/python3', File.join(PluginTest::SUPPORT, 'template_oracle.py'),
                                  stdin_data: JSON.generate(input))
    assert status.success?, out
  ensure
    model&.active_path = nil
  end
end
