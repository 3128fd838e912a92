# Mends the Turtle files that JUCE 7.0.5's LV2 generator writes into the bundle, so
# that the bundle validates against the LV2 schemas. Run after the generator, in the
# same build step, with -DBUNDLE, -DSUPPORT_EMAIL, -DPRODUCT_PAGE, -DLICENSE_URL,
# -DPLUGIN_URI and -DDECIBEL_PARAMETERS (labels of the parameters in dB, comma-separated).
#
# The generator:
#  - writes whole-number ranges as integers ("lv2:maximum 36") where the values are floats;
#  - writes no units, no licence, no home page, and only the class lv2:Plugin, which
#    is no doap:Project, so the doap properties it writes are out of their domain;
#  - writes the e-mail address as a relative IRI instead of a mailto: address;
#  - claims lv2:hardRTCapable, although its run() takes the processor's callback lock;
#  - lists the deprecated ui:resize, ui:noUserResize as extension data (it is a feature)
#    and opts:interface as an optional feature (it is extension data);
#  - gives the program presets a state property that nothing defines.
# Every edit must find what it mends: a newer generator that writes something else
# stops the build instead of shipping unmended data.

foreach(variable IN ITEMS BUNDLE SUPPORT_EMAIL PRODUCT_PAGE LICENSE_URL PLUGIN_URI DECIBEL_PARAMETERS)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "mend_lv2_data.cmake needs -D${variable}=...")
    endif()
endforeach()

function(mend_text text_var old new what)
    string(FIND "${${text_var}}" "${old}" at)

    if(at EQUAL -1)
        message(FATAL_ERROR "The LV2 generator's output has changed: cannot mend ${what}.")
    endif()

    string(REPLACE "${old}" "${new}" mended "${${text_var}}")
    set(${text_var} "${mended}" PARENT_SCOPE)
endfunction()

set(tab "\t")

# dsp.ttl: the plug-in and its parameters.
file(READ "${BUNDLE}/dsp.ttl" dsp)

string(REGEX REPLACE "(lv2:(default|minimum|maximum) -?[0-9]+)([ ;\n])" "\\1.0\\3" dsp "${dsp}")

string(REPLACE "," ";" decibel_labels "${DECIBEL_PARAMETERS}")
foreach(label IN LISTS decibel_labels)
    mend_text(dsp "${tab}a lv2:Parameter ;\n${tab}rdfs:label \"${label}\" ;\n"
                  "${tab}a lv2:Parameter ;\n${tab}rdfs:label \"${label}\" ;\n${tab}units:unit units:db ;\n"
                  "the unit of ${label}")
endforeach()

mend_text(dsp "${tab}a lv2:Plugin ;\n${tab}doap:name"
              "${tab}a lv2:Plugin , lv2:DistortionPlugin , doap:Project ;\n${tab}doap:name" "the plug-in class")
string(REGEX REPLACE "(\tdoap:description \"[^\"\n]*\" ;\n)"
                     "\\1\tdoap:license <${LICENSE_URL}> ;\n\tdoap:homepage <${PRODUCT_PAGE}> ;\n" dsp "${dsp}")
string(FIND "${dsp}" "doap:license" at)
if(at EQUAL -1)
    message(FATAL_ERROR "The LV2 generator's output has changed: cannot add the licence.")
endif()
mend_text(dsp "foaf:mbox <${SUPPORT_EMAIL}>" "foaf:mbox <mailto:${SUPPORT_EMAIL}>" "the e-mail address")
mend_text(dsp "${tab}lv2:optionalFeature\n${tab}${tab}lv2:hardRTCapable ;\n" "" "the real-time claim")

file(WRITE "${BUNDLE}/dsp.ttl" "${dsp}")

# ui.ttl: the generic editor.
if(EXISTS "${BUNDLE}/ui.ttl")
    file(READ "${BUNDLE}/ui.ttl" ui)
    mend_text(ui "${tab}${tab}opts:interface ,\n${tab}${tab}ui:noUserResize ,\n${tab}${tab}ui:resize ;\n"
                 "${tab}${tab}opts:interface ;\n" "the UI's extension data")
    mend_text(ui "${tab}${tab}opts:interface ,\n${tab}${tab}opts:options ;"
                 "${tab}${tab}opts:options ;" "the UI's optional features")
    string(REPLACE "${tab}${tab}ui:resize ,\n" "" ui "${ui}")
    file(WRITE "${BUNDLE}/ui.ttl" "${ui}")
endif()

# manifest.ttl: define the property by which a preset selects its program.
file(READ "${BUNDLE}/manifest.ttl" manifest)
mend_text(manifest "@prefix xsd:" "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n@prefix xsd:"
          "the manifest's prefixes")
string(APPEND manifest
    "<${PLUGIN_URI}:Program>\n"
    "${tab}a rdf:Property ;\n"
    "${tab}rdfs:label \"program\" ;\n"
    "${tab}rdfs:comment \"Index of the plug-in program that a preset selects.\" ;\n"
    "${tab}rdfs:range xsd:int .\n")
file(WRITE "${BUNDLE}/manifest.ttl" "${manifest}")
