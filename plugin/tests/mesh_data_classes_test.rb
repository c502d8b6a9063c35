# Kelo::IntTable, VectorTable, MaterialTable, BaseMeshTemplate and KeloImage from Ruby,
# with the table contents read back by a test-only extension built from the plug-in's
# own record layout.
require 'minitest/autorun'
require 'plugin_test_helper'

class MeshDataClassesTest < Minitest::Test
  include PluginTest

  @@started = false

  def setup
    return if @@started
    require 'sketchup_standin'
    Object.const_set(:Kelo, Module.new) unless defined?(::Kelo)
    require 'KfS2017'
    folder = scratch('main')
    File.write(File.join(folder, 'main.rb'), <<~'RUBY')
      module Kelo
        module MaterialSync
          def self.find_skp_material_by_id(id) = "material #{id}"
        end
      end
    RUBY
    Kelo.init(File.join(folder, 'main.rb'))
    require File.join(TEST_DIR, 'kelo_table_reader')
    @@started = true
  end

  def ints(t) = KeloTableReader.ints(t)
  def vectors(t) = KeloTableReader.vectors(t)

  # A VectorTable of the rows, appended in order.
  def vector_table(*rows)
    rows.each_with_object(Kelo::VectorTable.new) { |row, table| table.appendVector(*row) }
  end

  def test_int_tables_make_room_without_counting_and_append
    t = Kelo::IntTable.new
    assert_nil t.setCount(10)
    assert_equal 0, t.size
    assert t.empty?
    3.times { |i| t.appendInt(i * 7) }
    assert_equal 3, t.size
    refute t.empty?
    t.setInt(1, 2**33 + 5) # cut to its low 32 bits
    assert_equal [0, 5, 14], ints(t)
    [3, -1, 10].each { |i| assert_raises(IndexError) { t.setInt(i, 1) } }
    assert_raises(TypeError) { t.appendInt('x') }
  end

  def test_vector_tables_store_floats_and_dup_copies
    v = Kelo::VectorTable.new
    assert v.empty?
    v.appendVector(1, 2.5, 1e-40)
    v.appendVector(0.1, 0, 0)
    v.setVector(1, 4, 5, 6)
    assert_raises(IndexError) { v.setVector(2, 0, 0, 0) }
    assert_raises(IndexError) { v.setVector(-1, 0, 0, 0) }
    copy = v.dup
    assert_kind_of Kelo::VectorTable, copy
    v.setVector(0, 9, 9, 9)
    assert_equal [[1.0, 2.5, [1e-40].pack('f').unpack1('f')], [4.0, 5.0, 6.0]], vectors(copy)
    refute copy.equal?(v)
  end

  # The index and the values are converted before the index is checked: a to_int or to_f
  # that empties the table (initialize_copy from an empty one) leaves an index outside it,
  # which is refused, instead of a write past the end of the data.
  def test_a_conversion_that_empties_the_table_leaves_the_index_outside_it
    emptying = lambda do |table, value|
      Object.new.tap do |o|
        o.define_singleton_method(:to_int) { table.send(:initialize_copy, table.class.new) && value }
        o.define_singleton_method(:to_f) { table.send(:initialize_copy, table.class.new) && value }
      end
    end
    cases = {
      'IntTable index' => [Kelo::IntTable, ->(t) { t.setInt(emptying.(t, 99), 7) }],
      'IntTable value' => [Kelo::IntTable, ->(t) { t.setInt(99, emptying.(t, 7)) }],
      'VectorTable index' => [Kelo::VectorTable, ->(t) { t.setVector(emptying.(t, 99), 1, 2, 3) }],
      'VectorTable value' => [Kelo::VectorTable, ->(t) { t.setVector(99, 1, emptying.(t, 2.0), 3) }]
    }
    cases.each do |label, (klass, set)|
      table = klass.new
      100.times { |i| klass == Kelo::IntTable ? table.appendInt(i) : table.appendVector(i, i, i) }
      error = assert_raises(IndexError, label) { set.(table) }
      assert_equal 'index 99 outside of table of size 0', error.message, label
      assert table.empty?, label
    end
  end

  def test_material_tables_number_singles_and_pairs_in_order_of_first_appearance
    mesh = Kelo::BaseMeshTemplate.new
    table = mesh.material_table
    x = Object.new
    y = Object.new
    assert_equal 0, table.fetch(x, x)
    assert_equal 0, table.fetch(x, x)
    assert_equal 1, table.fetch(x, y)
    assert_equal 2, table.fetch(y, x)
    refute mesh.inherit?
    assert_equal 3, table.fetch(nil, nil)
    assert mesh.inherit?

    t = Kelo::MaterialTable.new
    assert_equal 0, t.fetch(5, 5)
    assert_equal 1, t.fetch(nil, nil)
    assert_equal 2, t.fetch(5, nil)
    assert_equal ['material 5', nil, ['material 5', nil]], t.materials
    assert_equal({ 'material 5' => 0, nil => 1 }, t.single_materials)
    assert_equal({ ['material 5', nil] => 2 }, t.double_materials)
  end

  def test_object_keys_survive_the_collector_and_compaction
    t = Kelo::MaterialTable.new
    3.times do |i|
      key = "key #{i}" * 3
      t.fetch(key, key)
    end
    t.fetch('front', 'back')
    GC.start
    GC.compact if GC.respond_to?(:compact)
    10_000.times { 'garbage' * 4 }
    GC.start
    assert_equal ['key 0key 0key 0', 'key 1key 1key 1', 'key 2key 2key 2', %w[front back]], t.materials
  end

  def test_uvs_with_inheritance
    mesh = Kelo::BaseMeshTemplate.new
    front = vector_table([0.5, 0.25, 0], [0.5, 0.25, 1])
    back = vector_table([2, 2, 0])
    # Scales within 0.001 of 1: the arguments themselves, even of different lengths.
    short = Kelo::VectorTable.new
    pair = mesh.parse_uvs_with_inheritance(front, short, 1.0005, 0.9995)
    assert pair[0].equal?(front)
    assert pair[1].equal?(short)
    error = assert_raises(StandardError) { mesh.parse_uvs_with_inheritance(front, back, 2, 0.5) }
    assert_equal 'parse_uvs_with_inheritance expects equal length front and back uv VectorTables', error.message
    back.appendVector(3, 3, 1)
    f, b = mesh.parse_uvs_with_inheritance(front, back, 2, 0.5)
    assert_equal [[1.0, 0.125, 0.0], [0.5, 0.25, 1.0]], vectors(f)
    assert_equal [[4.0, 1.0, 0.0], [3.0, 3.0, 1.0]], vectors(b)
    assert_equal [[0.5, 0.25, 0.0], [0.5, 0.25, 1.0]], vectors(front)
    assert_raises(ArgumentError) { mesh.parse_uvs_with_inheritance(front, [], 2, 2) }
  end

  def test_uvs_without_inheritance
    mesh = Kelo::BaseMeshTemplate.new
    front = vector_table([1, 2, 1], [1, 2, 0], [0, 0, 0])
    back = vector_table([0, 0, 0], [0, 0, 0], [7, 8, 1])
    f, b = mesh.parse_uvs_without_inheritance(front, back)
    assert_equal [[1.0, 2.0, 1.0], [1.0, 2.0, 0.0], [7.0, 8.0, 1.0]], vectors(f)
    assert_equal [[1.0, 2.0, 1.0], [0.0, 0.0, 0.0], [7.0, 8.0, 1.0]], vectors(b)
    assert_equal [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [7.0, 8.0, 1.0]], vectors(back)
    front.appendVector(0, 0, 0)
    error = assert_raises(StandardError) { mesh.parse_uvs_without_inheritance(front, back) }
    assert_equal 'parse_uvs_without_inheritance expects equal length front and back uv VectorTables', error.message
  end

  def test_templates_return_their_own_members_and_images_start_empty
    mesh = Kelo::BaseMeshTemplate.new(1, 2, 3)
    %i[points normals front_uvs back_uvs].each { |m| assert_kind_of Kelo::VectorTable, mesh.send(m) }
    %i[faces material_ids edge_visibility].each { |m| assert_kind_of Kelo::IntTable, mesh.send(m) }
    assert_kind_of Kelo::MaterialTable, mesh.material_table
    assert mesh.points.equal?(mesh.points)
    assert mesh.empty?
    mesh.points.appendVector(1, 2, 3)
    refute mesh.empty?
    assert_equal [], mesh.materials
    image = Kelo::KeloImage.new
    assert_equal [0, 0, ''], [image.width, image.height, image.bitmap]
  end

  def test_tables_of_the_wrong_class_are_invalid_self
    mesh = Kelo::BaseMeshTemplate.new
    v = Kelo::VectorTable.new
    [
      -> { mesh.parse_uvs_without_inheritance(Kelo::IntTable.new, v) },
      -> { mesh.parse_uvs_without_inheritance(v, nil) },
      -> { mesh.parse_uvs_with_inheritance([], v, 2, 2) },
      -> { mesh.parse_uvs_with_inheritance(v, Kelo::MaterialTable.new, 1, 3) }
    ].each do |call|
      error = assert_raises(ArgumentError) { call.call }
      assert_equal 'invalid self', error.message
    end
    # A receiver of a subclass is still one of the class.
    sub = Class.new(Kelo::IntTable).new
    sub.appendInt(4)
    assert_equal [4], ints(sub)
    # Ruby itself refuses to bind the methods to other classes.
    assert_raises(TypeError) { Kelo::IntTable.instance_method(:size).bind_call(v) }
  end
  # Sizes no table can hold are Ruby errors, and the interpreter (the host) lives on. 2**44
  # vectors need more than the whole address space, so no overcommit setting can grant them.
  # The address sanitizer's operator new stops the process where the C++ runtime's throws
  # std::bad_alloc, so that case runs only without it.
  def test_sizes_the_tables_cannot_hold_raise_ruby_errors
    cases = [[Kelo::IntTable, 2**62, ArgumentError], [Kelo::IntTable, 2**64, RangeError]]
    cases << [Kelo::VectorTable, 2**44, NoMemoryError] unless ENV.fetch('LD_PRELOAD', '').include?('libasan')
    cases.each do |klass, count, error|
      t = klass.new
      assert_raises(error, "#{klass}#setCount(#{count})") { t.setCount(count) }
      assert t.empty?
    end
    t = Kelo::IntTable.new
    assert_raises(ArgumentError) { t.setCount(2**62) }
    t.appendInt(3)
    assert_equal [3], ints(t)
  end

  # dup and clone copy the record: the copy holds the same data and changes apart from it.
  def test_copies_keep_their_data_and_change_apart
    int_t = Kelo::IntTable.new.tap { |t| [4, 5].each { |i| t.appendInt(i) } }
    vecs = vector_table([1, 2, 3], [4, 5, 6])
    slots = Kelo::MaterialTable.new.tap { |t| t.fetch(5, 5) && t.fetch(5, nil) }
    %i[dup clone].each do |copy|
      c = int_t.send(copy)
      c.appendInt(6)
      assert_equal [[4, 5, 6], [4, 5]], [ints(c), ints(int_t)], copy
      c = vecs.send(copy)
      c.setVector(0, 9, 9, 9)
      assert_equal [[[9.0] * 3, [4.0, 5.0, 6.0]], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]], [vectors(c), vectors(vecs)], copy
      c = slots.send(copy)
      assert_equal 2, c.fetch(nil, nil)
      assert_equal 2, slots.fetch(7, 7)
      assert_equal [['material 5', ['material 5', nil], nil], ['material 5', ['material 5', nil], 'material 7']],
                   [c.materials, slots.materials], copy
      slots = Kelo::MaterialTable.new.tap { |t| t.fetch(5, 5) && t.fetch(5, nil) }
    end

    mesh = Kelo::BaseMeshTemplate.new
    mesh.points.appendVector(1, 2, 3)
    mesh.faces.appendInt(0)
    mesh.front_uvs.appendVector(0.5, 0.5, 1)
    mesh.material_table.fetch(nil, nil)
    %i[dup clone].each do |copy|
      c = mesh.send(copy)
      assert_equal [[[1.0, 2.0, 3.0]], [0], [[0.5, 0.5, 1.0]], true], [vectors(c.points), ints(c.faces), vectors(c.front_uvs), c.inherit?]
      refute c.points.equal?(mesh.points)
      c.points.appendVector(4, 5, 6)
      assert_equal 1, ints(mesh.faces).size
      assert_equal [[1.0, 2.0, 3.0]], vectors(mesh.points)
    end
    assert_equal [0, 0, ''], Kelo::KeloImage.new.dup.then { |i| [i.width, i.height, i.bitmap] }
    error = assert_raises(ArgumentError) { Kelo::IntTable.new.send(:initialize_copy, Kelo::VectorTable.new) }
    assert_equal 'invalid self', error.message
  end
end
