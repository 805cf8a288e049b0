// A grpc-go MorvalenApiServer for the backend client's interoperability tests. It knows nothing
// of the contract's generated code: requests are decoded and replies encoded by hand, through a
// codec that passes raw bytes, so the tests can also receive replies a real backend should never
// send. What it does is chosen by the request's target (see answer).
//
//	interop_server_go --port N   (0 picks a port; the first stdout line is "PORT <n>")
//
// SIGTERM stops it gracefully: calls under way complete, new ones are refused.
package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"net"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/golang/protobuf/ptypes/any"
	spb "google.golang.org/genproto/googleapis/rpc/status"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/encoding"
	"google.golang.org/grpc/status"
)

// rawCodec replaces the default "proto" codec: messages are []byte on both sides.
type rawCodec struct{}

func (rawCodec) Marshal(v interface{}) ([]byte, error) {
	b, ok := v.(*[]byte)
	if !ok {
		return nil, fmt.Errorf("raw codec cannot marshal %T", v)
	}
	return *b, nil
}

func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	b, ok := v.(*[]byte)
	if !ok {
		return fmt.Errorf("raw codec cannot unmarshal into %T", v)
	}
	*b = append([]byte(nil), data...)
	return nil
}

func (rawCodec) Name() string { return "proto" }

func init() { encoding.RegisterCodec(rawCodec{}) }

type input struct {
	target, method string
	params         []string
}

func readVarint(b []byte) (uint64, int, error) {
	var v uint64
	for i := 0; i < len(b) && i < 10; i++ {
		v |= uint64(b[i]&0x7f) << (7 * uint(i))
		if b[i] < 0x80 {
			return v, i + 1, nil
		}
	}
	return 0, 0, errors.New("bad varint")
}

// decodeInput reads a ServerInput, skipping fields it does not know.
func decodeInput(b []byte) (input, error) {
	var in input
	for len(b) > 0 {
		key, n, err := readVarint(b)
		if err != nil {
			return in, err
		}
		b = b[n:]
		field, wire := key>>3, key&7
		switch wire {
		case 0:
			_, n, err = readVarint(b)
			if err != nil {
				return in, err
			}
			b = b[n:]
		case 1, 5:
			size := 8
			if wire == 5 {
				size = 4
			}
			if len(b) < size {
				return in, errors.New("truncated fixed field")
			}
			b = b[size:]
		case 2:
			l, n, err := readVarint(b)
			if err != nil || uint64(len(b)-n) < l {
				return in, errors.New("truncated length-delimited field")
			}
			s := string(b[n : n+int(l)])
			b = b[n+int(l):]
			switch field {
			case 1:
				in.target = s
			case 2:
				in.method = s
			case 3:
				in.params = append(in.params, s)
			}
		default:
			return in, fmt.Errorf("unsupported wire type %d", wire)
		}
	}
	return in, nil
}

func appendVarint(b []byte, v uint64) []byte {
	for v >= 0x80 {
		b = append(b, byte(v)|0x80)
		v >>= 7
	}
	return append(b, byte(v))
}

func appendBytesField(b []byte, field int, s []byte) []byte {
	b = appendVarint(b, uint64(field)<<3|2)
	b = appendVarint(b, uint64(len(s)))
	return append(b, s...)
}

func output(result string) []byte { return appendBytesField(nil, 1, []byte(result)) }

func varintLen(v uint64) int { return len(appendVarint(nil, v)) }

// sizedOutput is a ServerOutput whose encoding is exactly n bytes (n = 1 cannot be; it gives 2).
func sizedOutput(n int) []byte {
	if n <= 0 {
		return []byte{}
	}
	l := n - 2
	for l > 0 && 1+varintLen(uint64(l))+l > n {
		l--
	}
	return output(strings.Repeat("b", l))
}

func echo(in input) string {
	return in.target + "." + in.method + "(" + strings.Join(in.params, ",") + ")"
}

func param(in input, i int) string {
	if i < len(in.params) {
		return in.params[i]
	}
	return ""
}

type server struct {
	grpcServer *grpc.Server
	stopOnce   sync.Once
	stopped    chan struct{}
}

// gracefulStop may be asked for by a call and by SIGTERM alike; the first one counts.
func (s *server) gracefulStop() {
	s.stopOnce.Do(func() {
		s.grpcServer.GracefulStop()
		close(s.stopped)
	})
}

func (s *server) answer(raw []byte) ([]byte, error) {
	in, err := decodeInput(raw)
	if err != nil {
		return nil, status.Error(codes.InvalidArgument, "undecodable request: "+err.Error())
	}
	switch in.target {
	case "big":
		n, _ := strconv.Atoi(param(in, 0))
		return sizedOutput(n), nil
	case "length":
		return output(strconv.Itoa(len(raw))), nil
	case "status":
		code, _ := strconv.Atoi(in.method)
		st := &spb.Status{Code: int32(code), Message: param(in, 0)}
		if len(in.params) > 1 {
			st.Details = []*any.Any{{TypeUrl: in.params[1], Value: []byte(param(in, 2))}}
		}
		return nil, status.ErrorProto(st)
	case "sleep":
		ms, _ := strconv.Atoi(param(in, 0))
		fmt.Fprintf(os.Stderr, "sleeping %d %s\n", ms, in.method)
		time.Sleep(time.Duration(ms) * time.Millisecond)
		return output(echo(in)), nil
	case "garbage":
		return []byte{0xff, 0xff, 0xff}, nil
	case "unknownfield":
		out := appendBytesField(nil, 15, []byte("not in the contract"))
		out = append(out, 0x10, 0x2a) // field 2, varint 42
		return append(out, output(in.method)...), nil
	case "goaway":
		// GracefulStop waits for this call, so it can start before the reply is written.
		go s.gracefulStop()
		return output(echo(in)), nil
	default:
		return output(echo(in)), nil
	}
}

func (s *server) exec(_ interface{}, _ context.Context, dec func(interface{}) error,
	_ grpc.UnaryServerInterceptor) (interface{}, error) {
	var raw []byte
	if err := dec(&raw); err != nil {
		return nil, err
	}
	out, err := s.answer(raw)
	if err != nil {
		return nil, err
	}
	return &out, nil
}

func main() {
	port := flag.Int("port", 0, "port on 127.0.0.1 (0 picks one)")
	flag.Parse()
	lis, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", *port))
	if err != nil {
		fmt.Fprintln(os.Stderr, "listen:", err)
		os.Exit(1)
	}
	s := &server{stopped: make(chan struct{})}
	// A stream limit well under the tests' concurrency, so that they meet it.
	s.grpcServer = grpc.NewServer(grpc.MaxConcurrentStreams(100),
		grpc.MaxRecvMsgSize(64<<20), grpc.MaxSendMsgSize(64<<20))
	s.grpcServer.RegisterService(&grpc.ServiceDesc{
		ServiceName: "MorvalenApiServer",
		HandlerType: (*interface{})(nil),
		Methods:     []grpc.MethodDesc{{MethodName: "exec", Handler: s.exec}},
	}, s)

	terms := make(chan os.Signal, 1)
	signal.Notify(terms, syscall.SIGTERM)
	go func() {
		<-terms
		s.gracefulStop()
	}()

	fmt.Printf("PORT %d\n", lis.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	if err := s.grpcServer.Serve(lis); err != nil {
		fmt.Fprintln(os.Stderr, "serve:", err)
		os.Exit(1)
	}
	<-s.stopped
}
