# The chart of the repository on Ceph:
#   gnuplot -e "stem='build/bench/results'" bench/chart_ceph.gp
# reads <stem>_ceph.dat (written by trn_bench beside <stem>.json) and writes
# <stem>_ceph.svg: each repo-ceph figure, Ceph's rate against the
# directory's in the same repetition, per device setting. These figures have
# no goal (they are reported); the line at 1 is parity with the directory.
# Bars are medians; the error bars the lowest and highest ratio of the
# repetitions.
if (!exists("stem")) stem = "build/bench/results"
if (!exists("term")) term = "svg"
if (term eq "svg") {
	set terminal svg size 900,560 dynamic font "sans,11" background "#ffffff"
	set output stem."_ceph.svg"
} else {
	set terminal png size 900,560 font "sans,10"
	set output stem."_ceph.png"
}
set datafile missing "?"
ram = "#4477aa"
dev = "#ee6677"
set title "trn_bench repo-ceph: the repository on Ceph against the directory (medians; bars: lowest..highest of the repetitions)" noenhanced
set style fill solid 0.55 border -1
set boxwidth 0.34
set yrange [0:*]
set xrange [-0.6:*]
set ylabel "Ceph rate / directory rate"
set xtics nomirror font ",10"
set grid ytics
set key top right
set offsets 0,0.6,0,0
dat = stem."_ceph.dat"
plot dat using ($0-0.18):2 with boxes lc rgb ram title "RAM disk", \
     '' using ($0-0.18):2:3:4 with yerrorbars lc rgb "black" pt -1 notitle, \
     '' using ($0+0.18):5 with boxes lc rgb dev title "device model (NVMe)", \
     '' using ($0+0.18):5:6:7 with yerrorbars lc rgb "black" pt -1 notitle, \
     1 with lines dt 2 lw 2 lc rgb "#444444" title "parity", \
     '' using 0:(NaN):xtic(1) notitle
