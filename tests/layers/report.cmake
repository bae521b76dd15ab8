# The end of a source check: on findings it fails with `header` and one line per finding (each
# line of `findings` ends in a newline), else it says `summary`.
function(layers_report header findings summary)
  if(findings)
    string(REGEX REPLACE "\n$" "" findings "${findings}")
    message(FATAL_ERROR "${header}\n${findings}")
  endif()
  message(STATUS "${summary}")
endfunction()
