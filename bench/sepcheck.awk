# The same job in awk: the counts, then the extremes of each group.
{
    for (i = 1; i <= NF; i++) {
        v = $i + 0
        if (n == 0) ca = v
        else if (n == 1) cb = v
        else if (n - 2 < ca) {
            if (n == 2 || v > maxa) maxa = v
            if (n == 2 || v < mina) mina = v
        } else if (n - 2 - ca < cb) {
            if (n - 2 == ca || v > maxb) maxb = v
            if (n - 2 == ca || v < minb) minb = v
        } else { exit }
        n++
    }
}
END { print (ca <= 0 || cb <= 0 || maxa < minb || maxb < mina) ? "YES" : "NO" }
