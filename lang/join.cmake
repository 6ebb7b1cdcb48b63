# Joins the source files IN (a list) into OUT, each followed by a newline.
file(WRITE ${OUT} "")
foreach(f ${IN})
  file(READ ${f} text)
  file(APPEND ${OUT} "${text}\n")
endforeach()
