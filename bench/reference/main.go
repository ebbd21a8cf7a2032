// The side-by-side reference of the table page and "/": Go's net/http and html/template
// rendering Quendral's own template files from the same database rows, so the figures
// say what Quendral's own server and template engine cost beside a plain standard one.
// It serves GET / and GET /internal-login/ (the newest 500 rows of the table, no
// session check) on $REFERENCE_ADDR (127.0.0.1:8090), reading the database on
// 127.0.0.1:3306 as DB_USER and DB_PASS (scripts/db's db.env).
package main

import (
	"bytes"
	"database/sql"
	"fmt"
	"html/template"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"

	_ "github.com/go-sql-driver/mysql"
)

const pageRows = 500

type participant struct {
	ID                           int64
	FirstName, LastName, Company string
	Seal                         string
}

type row struct {
	FirstName, LastName, Date, Time, State, Location, Topic string
	Starts                                                  bool
	DateShown                                               string
	Participants                                            []participant
}

type more struct {
	Before, Total, Next int64
	Search              string
}

type paged struct {
	Rows   []row
	Search string
	Count  string
	First  int64
	More   *more
}

// "20.12.2026" for three parts joined by "-", anything else as it stands.
func dateShown(d string) string {
	p := strings.Split(d, "-")
	if len(p) != 3 {
		return d
	}
	return p[2] + "." + p[1] + "." + p[0]
}

func grouped(n int64) string {
	s := strconv.FormatInt(n, 10)
	var b strings.Builder
	for i, c := range s {
		if i > 0 && (len(s)-i)%3 == 0 {
			b.WriteByte('.')
		}
		b.WriteRune(c)
	}
	return b.String()
}

func readPage(db *sql.DB) (*paged, error) {
	rs, err := db.Query("SELECT id, instructor_first, instructor_last, date, time, state, location, " +
		"participant_first, participant_last, company FROM quendral ORDER BY id DESC LIMIT " +
		strconv.Itoa(pageRows+1))
	if err != nil {
		return nil, err
	}
	defer rs.Close()
	var rows []row
	for rs.Next() {
		var r row
		var p participant
		if err := rs.Scan(&p.ID, &r.FirstName, &r.LastName, &r.Date, &r.Time, &r.State, &r.Location,
			&p.FirstName, &p.LastName, &p.Company); err != nil {
			return nil, err
		}
		r.Participants = []participant{p}
		rows = append(rows, r)
	}
	if err := rs.Err(); err != nil {
		return nil, err
	}
	hasMore := len(rows) > pageRows
	if hasMore {
		rows = rows[:pageRows]
	}
	if len(rows) > 0 {
		if err := topicsAndSeals(db, rows); err != nil {
			return nil, err
		}
	}
	for i := range rows {
		same := i > 0 && rows[i].FirstName == rows[i-1].FirstName && rows[i].LastName == rows[i-1].LastName &&
			rows[i].Date == rows[i-1].Date && rows[i].Time == rows[i-1].Time && rows[i].State == rows[i-1].State &&
			rows[i].Location == rows[i-1].Location && rows[i].Topic == rows[i-1].Topic
		rows[i].Starts = !same
		rows[i].DateShown = dateShown(rows[i].Date)
	}
	var total int64
	if err := db.QueryRow("SELECT COUNT(*) FROM quendral").Scan(&total); err != nil {
		return nil, err
	}
	p := &paged{Rows: rows, First: 1}
	p.Count = grouped(int64(len(rows))) + " von " + grouped(total) + " Einträgen"
	if hasMore {
		p.More = &more{Before: rows[len(rows)-1].Participants[0].ID, Total: total, Next: 1 + int64(len(rows))}
	}
	return p, nil
}

// The topics taught and the seals of the rows shown, as Quendral reads them.
func topicsAndSeals(db *sql.DB, rows []row) error {
	ids := make([]string, len(rows))
	at := map[int64]int{}
	for i, r := range rows {
		ids[i] = strconv.FormatInt(r.Participants[0].ID, 10)
		at[r.Participants[0].ID] = i
	}
	ts, err := db.Query("SELECT briefing_id, topic FROM briefing_topic WHERE briefing_id IN (" +
		strings.Join(ids, ", ") + ") ORDER BY id")
	if err != nil {
		return err
	}
	defer ts.Close()
	for ts.Next() {
		var id int64
		var topic string
		if err := ts.Scan(&id, &topic); err != nil {
			return err
		}
		if i, ok := at[id]; ok {
			rows[i].Topic = topic
		}
	}
	low, high := ids[len(ids)-1], ids[0]
	ss, err := db.Query("(SELECT seq, row_ids, hash FROM briefing_seal WHERE first_id BETWEEN " + low + " AND " + high +
		") UNION ALL (SELECT seq, row_ids, hash FROM briefing_seal WHERE first_id < " + low + " AND last_id >= " + low +
		" ORDER BY first_id DESC LIMIT 16)")
	if err != nil {
		return err
	}
	defer ss.Close()
	for ss.Next() {
		var seq int64
		var list, hash string
		if err := ss.Scan(&seq, &list, &hash); err != nil {
			return err
		}
		for _, f := range strings.FieldsFunc(list, func(c rune) bool { return c == ',' || c == ' ' }) {
			id, _ := strconv.ParseInt(f, 10, 64)
			if i, ok := at[id]; ok && len(hash) >= 16 {
				rows[i].Participants[0].Seal = "Nr. " + strconv.FormatInt(seq, 10) + " · " + hash[:16]
			}
		}
	}
	return ss.Err()
}

func parse(dir string, files ...string) *template.Template {
	paths := []string{}
	for _, f := range files {
		paths = append(paths, filepath.Join(dir, f))
	}
	return template.Must(template.ParseFiles(paths...))
}

func main() {
	dir := os.Getenv("REFERENCE_TEMPLATES")
	if dir == "" {
		dir = "templates"
	}
	addr := os.Getenv("REFERENCE_ADDR")
	if addr == "" {
		addr = "127.0.0.1:8090"
	}
	// The first file names the template set; the table page is its "paged-page".
	table := parse(dir, "table.html", "layout.html", "lang/de.html")
	landing := parse(dir, "index.html", "login.html", "layout.html", "lang/de.html")
	dsn := fmt.Sprintf("%s:%s@tcp(127.0.0.1:3306)/quendral", os.Getenv("DB_USER"), os.Getenv("DB_PASS"))
	db, err := sql.Open("mysql", dsn)
	if err != nil {
		log.Fatal(err)
	}
	db.SetMaxIdleConns(64)
	send := func(w http.ResponseWriter, t *template.Template, name string, data any) {
		var b bytes.Buffer
		if err := t.ExecuteTemplate(&b, name, data); err != nil {
			http.Error(w, err.Error(), 500)
			return
		}
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		w.Write(b.Bytes())
	}
	http.HandleFunc("/internal-login/", func(w http.ResponseWriter, r *http.Request) {
		p, err := readPage(db)
		if err != nil {
			http.Error(w, err.Error(), 500)
			return
		}
		send(w, table, "paged-page", p)
	})
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		send(w, landing, "index.html", nil)
	})
	log.Fatal(http.ListenAndServe(addr, nil))
}
