# Kelo.show_about: the about data sent to the interface, read back by Python's json with
# the members in order, from a plug-in folder whose name needs escaping.
require 'minitest/autorun'
require 'plugin_test_helper'

class AboutTest < Minitest::Test
  include PluginTest

  MEMBERS = %w[href lumkit_version kelo_version platform zoui_build_date zoui_build_time zoui_build_number
               zoui_build_hash hostapp_name hostapp_build_date hostapp_build_time hostapp_build_number
               hostapp_build_mod hostapp_build_hash].freeze

  def version_text(packed)
    format('%u.%02u.%02u', packed >> 16, (packed >> 8) & 0xff, packed & 0xff)
  end

  def test_show_about_sends_the_data_and_shows_the_window
    folder = plugin_folder(scratch("plug\\in \"folder\""))
    $LOAD_PATH.unshift(folder)
    require 'sketchup_standin'
    Object.const_set(:Kelo, Module.new) unless defined?(::Kelo)
    require 'KfS2017'
    Kelo.init(main_script(scratch('main')))
    assert_nil Kelo.show_about

    assert wait_until { ui_actions.any? { |a| a['msgName'] == 'windowShow' && a['msgArgs'] == ['aboutWindow'] } }
    sent = ui_actions.select { |a| a['msgName'] == 'windowSendMessage' }
    assert_equal 1, sent.size
    window, message, json = sent.first['msgArgs']
    assert_equal %w[aboutWindow setAboutData], [window, message]
    shown_after = ui_actions.index { |a| a['msgName'] == 'windowShow' && a['msgArgs'] == ['aboutWindow'] }
    assert ui_actions.index(sent.first) < shown_after

    # An independent reader: Python's json, keeping the members' order, and its own
    # writing of the same members with the one blank after the first colon.
    program = <<~PY
      import json, sys
      text = sys.stdin.read()
      pairs = json.loads(text, object_pairs_hook=list)
      again = '{' + ','.join(json.dumps(k) + (': ' if i == 0 else ':') + json.dumps(v, ensure_ascii=False)
                             for i, (k, v) in enumerate(pairs)) + '}'
      print(json.dumps({'pairs': pairs, 'same': again == text}))
    PY
    out, err, status = Open3.capture3('python3', '-c', program, stdin_data: json)
    assert status.success?, err
    read = JSON.parse(out)
    assert read['same'], json
    pairs = read['pairs']
    assert_equal MEMBERS, pairs.map(&:first)
    values = pairs.to_h

    require 'fiddle'
    sdk = Fiddle.dlopen(File.join(folder, 'kelolumkit', 'bin', 'libKeloSDKLibrary.so'))
    sdk_version = Fiddle::Function.new(sdk['Kelo_getSDKVersion'], [], Fiddle::TYPE_INT).call
    kelo_version = Fiddle::Function.new(sdk['Kelo_getKeloVersion'], [], Fiddle::TYPE_INT).call
    build = ->(name) { bridge_function(name, [], Fiddle::TYPE_VOIDP, folder).call.to_s }

    assert_equal "#{folder}/../eula_adv.html", values['href']
    assert_includes json, 'plug\\\\in \\"folder\\"'
    assert_equal version_text(sdk_version), values['lumkit_version']
    assert_equal version_text(kelo_version), values['kelo_version']
    assert_equal 'linux', values['platform']
    assert_equal build.call('KeloCef_buildDate'), values['zoui_build_date']
    assert_equal build.call('KeloCef_buildTime'), values['zoui_build_time']
    assert_equal build.call('KeloCef_buildNumber'), values['zoui_build_number']
    assert_equal build.call('KeloCef_buildHash'), values['zoui_build_hash']
    assert_equal({ 'hostapp_name' => 'Kelo for SketchUp 3.40.01', 'hostapp_build_date' => 'Mar  7 2017',
                   'hostapp_build_time' => '18:54:13', 'hostapp_build_number' => '914',
                   'hostapp_build_mod' => 'adv', 'hostapp_build_hash' => '161ce0f' },
                 values.slice(*MEMBERS.grep(/\Ahostapp/)))
  end
end
