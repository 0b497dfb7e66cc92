# The chart of make bench: gnuplot -e "stem='build/bench/results'" bench/chart.gp
# reads <stem>_ratios.dat and <stem>_scaling.dat (written by trn_bench beside
# <stem>.json) and writes <stem>.svg: each ratio figure with its goal per
# device setting, and the scaling figures as curves. Bars and points are
# medians; the error bars are the lowest and highest ratio of the
# repetitions.
if (!exists("stem")) stem = "build/bench/results"
if (!exists("term")) term = "svg"
if (term eq "svg") {
	set terminal svg size 1400,1000 dynamic font "sans,11" background "#ffffff"
	set output stem.".svg"
} else {
	set terminal png size 1400,1000 font "sans,10"
	set output stem.".png"
}
set datafile missing "?"
ram = "#4477aa"
dev = "#ee6677"

set multiplot title "make bench: each figure against its baseline in the same run (medians; bars: lowest..highest of the repetitions)"

# Ratios against goals.
set size 1,0.56
set origin 0,0.44
set style fill solid 0.55 border -1
set boxwidth 0.34
set yrange [0:*]
set xrange [-0.6:*]
set ylabel "ratio to baseline"
set xtics rotate by -15 left nomirror font ",10"
set grid ytics
set key at screen 0.5,0.955 center top horizontal
set tmargin 4
set offsets 0,0.6,0,0
rat = stem."_ratios.dat"
plot rat using ($0-0.18):2 with boxes lc rgb ram title "RAM disk", \
     '' using ($0-0.18):2:3:4 with yerrorbars lc rgb "black" pt -1 notitle, \
     '' using ($0-0.36):5:(0.36):(0) with vectors nohead lw 3 dt 2 lc rgb "#223366" title "goal, RAM disk", \
     '' using ($0+0.18):6 with boxes lc rgb dev title "device model (NVMe)", \
     '' using ($0+0.18):6:7:8 with yerrorbars lc rgb "black" pt -1 notitle, \
     '' using ($0):9:(0.36):(0) with vectors nohead lw 3 dt 2 lc rgb "#992233" title "goal, device model", \
     '' using 0:(NaN):xtic(1) notitle

# Scaling curves, each point against the curve's first in the same repetition.
unset xrange
set offsets 0,0,0,0
set tmargin
set xtics norotate font ",10"
set logscale x 2
set key inside top right vertical
sca = stem."_scaling.dat"
set size 0.5,0.42
set origin 0,0
set xlabel "I/O threads"
set ylabel "first writes against 1 I/O thread"
set xtics (1, 4, 16, 64)
set xrange [0.8:80]
plot sca index 0 using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb ram title "RAM disk", \
     '' index 0 using 1:5:6:7 with yerrorlines lw 2 pt 5 lc rgb dev title "device model (NVMe)"
set origin 0.5,0
set xlabel "sessions on the origin"
set ylabel "rewrites against 1 session"
set xtics (1, 4, 16)
set xrange [0.8:20]
plot sca index 1 using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb ram title "RAM disk", \
     '' index 1 using 1:5:6:7 with yerrorlines lw 2 pt 5 lc rgb dev title "device model (NVMe)"
unset multiplot
