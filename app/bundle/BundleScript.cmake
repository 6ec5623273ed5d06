# Builds main.jsbundle as the client's bundler does: the settings file inlined as a value, then
# the script. Usage: cmake -DSETTINGS=<json> -DSOURCE=<js> -DOUTPUT=<jsbundle> -P BundleScript.cmake
file(READ "${SETTINGS}" settings)
file(READ "${SOURCE}" source)
file(WRITE "${OUTPUT}" "var bundleSettings = ${settings};\n${source}")
