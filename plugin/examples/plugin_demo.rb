# The host plug-in in plain ruby: loaded the way the host's scripts load it, started
# against the stand-ins, and an event of the interface application delivered on the next
# pump of the main thread.
#
#   ruby -I build/bin -I build/bin/host-api plugin/examples/plugin_demo.rb <scratch folder>
require 'json'
require 'sketchup_standin'

work = ARGV.fetch(0)
ENV['XDG_DATA_HOME'] = File.join(work, 'data')
ENV['KELO_FAKEUI_LOG'] = File.join(work, 'ui.log')
# The interface stand-in sends one event, once this script says it is ready.
ENV['KELO_FAKEUI_SCRIPT'] = File.join(work, 'ui-script.jsonl')
File.write(ENV['KELO_FAKEUI_SCRIPT'], [JSON.generate('waitForFile' => File.join(work, 'ready')),
                                        JSON.generate('msgName' => 'demoEvent',
                                                      'msgArgs' => ['hello from the interface'])].join("\n"))
File.write(File.join(work, 'main.rb'), "puts 'main script: loaded by Kelo.init'\n")

module Kelo; end
require 'KfS2017'
puts "build: #{Kelo.get_build_version}"
SketchupStandin.add_window
puts "Kelo.init: #{Kelo.init(File.join(work, 'main.rb'))}"
puts "cache folder: #{Kelo::MARVANE_CACHE}"

Kelo.on('demoEvent') { |text| puts "event on the main thread: #{text}" }
File.write(File.join(work, 'ready'), '')
deadline = Time.now + 20
until File.exist?(ENV['KELO_FAKEUI_LOG']) &&
      File.read(ENV['KELO_FAKEUI_LOG']).include?('"demoEvent"') || Time.now > deadline
  sleep 0.05
end
puts 'the interface raised demoEvent; nothing runs until the main thread pumps'
SketchupStandin.pump(0.3)
